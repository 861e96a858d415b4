// The pages' command file gives every served command a wrapper: the listed ones as the list
// spells them, the others from their argument records; a row it cannot type is a problem, not a
// silently missing wrapper.
#include "tools/gen_ipc/ts_writer.h"

#include <gtest/gtest.h>

#include "common/test_app.h"
#include "lib/command_rows.h"
#include "support/runtime.h"

namespace qv::gen_ipc {
namespace {

// The three members cover the three shapes the expected `ping` wrapper spells differently: a plain
// member is required, the std::optional one turns into `limit?: number | null`, and the defaulted
// vector into `tags?: string[]`.
struct PingArgs {
  std::string name;
  std::optional<std::int64_t> limit;
  std::vector<std::string> tags;
  static constexpr auto json_record =
      qv::json::record({.name = "PingArgs"}, qv::json::field("name", &PingArgs::name),
                       qv::json::field("limit", &PingArgs::limit),
                       qv::json::field("tags", &PingArgs::tags, qv::json::kDefault));
};

// A command that routes on `action`, as the video replication command does.
struct RoutedArgs {
  std::string project_id;
  std::string action;
  // Defaulted, so the request type expected below has `data?`, while projectId and action stay
  // required.
  nlohmann::json data;
  static constexpr auto json_record = qv::json::record(
      {.name = "RoutedArgs"}, qv::json::field("projectId", &RoutedArgs::project_id),
      qv::json::field("action", &RoutedArgs::action),
      qv::json::field("data", &RoutedArgs::data, qv::json::kDefault));
};

// The reply is untyped JSON, so this signature says nothing about what each action answers; the
// Describer below supplies that. The tests register the handler for its types and do not dispatch
// it.
lib::Task<nlohmann::json> routed_handler(lib::CallContext, RoutedArgs) { co_return nullptr; }

}  // namespace
}  // namespace qv::gen_ipc

// A specialization has to be declared in a namespace that encloses its template, which qv::gen_ipc
// is not; hence the namespace is closed here and reopened afterwards. It also has to come before
// the first use of RoutedArgs that would instantiate the general template.
template <>
struct qv::lib::Describer<qv::gen_ipc::RoutedArgs> {
  static TypeDesc make() {
    // Each row is an action, its data type and its reply type. `count` answers an integer, written
    // as `number`, and `rename-all` takes a string. The two JSON slots carry no shape of their
    // own, and those are the ones a test fills in through member_types.
    return describe_actions<qv::gen_ipc::RoutedArgs>(
        "RoutedActions", "action", "data",
        {{"count", describe<nlohmann::json>(), describe<std::int64_t>()},
         {"rename-all", describe<std::string>(), describe<nlohmann::json>()}});
  }
};

namespace qv::gen_ipc {
namespace {

// A nullptr_t reply is expected as `invoke<null>`, and NoArgs as a wrapper without parameters that
// sends `{}`.
lib::Task<std::nullptr_t> noop_handler(lib::CallContext, lib::NoArgs) { co_return nullptr; }
lib::Task<std::string> ping_handler(lib::CallContext, PingArgs a) { co_return a.name; }

class TsWriterTest : public ::testing::Test {
 protected:
  TsWriterTest() : runtime_(2, 1), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(dispatcher_.add("list_assets", noop_handler).has_value());
    EXPECT_TRUE(dispatcher_.add("db_health", noop_handler).has_value());
    EXPECT_TRUE(dispatcher_.add("ping", ping_handler).has_value());
    EXPECT_TRUE(dispatcher_.add_unavailable("restart_app").has_value());
  }
  // Shut down in the body, while the dispatcher and the app still exist; the members are destroyed
  // only after it.
  ~TsWriterTest() override { runtime_.shutdown(); }

  // Lists a single command under a name given apart from its target. The other commands are not
  // listed, so the writer has to derive their names itself.
  static Surface listing_list_assets() {
    SurfaceItem call;
    call.kind = SurfaceItem::Kind::kCall;
    call.name = "listAssets";
    call.target = "list_assets";
    call.args = "{}";
    Surface s;
    s.commands = {call};
    return s;
  }

  Runtime runtime_;
  test::TestApp app_;
  // Has to stay declared after runtime_ and app_: members are initialised in declaration order and
  // this one is built from both.
  lib::Dispatcher dispatcher_;
};

TEST_F(TsWriterTest, EveryServedCommandGetsAWrapper) {
  const auto out = write_ipc_files(dispatcher_, listing_list_assets());
  // The streamed front() is evaluated only when the check fails, and then the list has at least
  // one entry.
  EXPECT_TRUE(out.problems.empty()) << out.problems.front();
  const std::string& ts = out.commands_ts;
  EXPECT_NE(ts.find("export const listAssets = () => invoke<null>('list_assets', {});"),
            std::string::npos)
      << ts;
  EXPECT_NE(ts.find("export const dbHealth = () => invoke<null>('db_health', {});"),
            std::string::npos)
      << ts;
  // Only `name` is required: an optional and a defaulted member may be left out.
  EXPECT_NE(ts.find("export const ping = (args: { name: string; limit?: number | null; tags?: "
                    "string[]; }) => invoke<string>('ping', args);"),
            std::string::npos)
      << ts;
  // Listed once, and an unavailable command has nothing to call.
  EXPECT_EQ(ts.find("listAssets"), ts.rfind("listAssets"));
  EXPECT_EQ(ts.find("restart_app"), std::string::npos);
}

TEST_F(TsWriterTest, AWrapperThatCannotBeWrittenIsAProblem) {
  // An untyped row.
  ASSERT_TRUE(dispatcher_
                  .add_spawned("count_assets",
                               [](lib::CallContext) -> lib::CommandTask { co_return nullptr; })
                  .has_value());
  // A listed export already called what the other command's wrapper would be.
  Surface s = listing_list_assets();
  // list_assets now takes the name that db_health derives to, so the unlisted command is the one
  // reported.
  s.commands[0].name = "dbHealth";
  const auto out = write_ipc_files(dispatcher_, s);
  // ASSERT, since the lines below index both entries. They also fix the order: the name clash
  // first, then the untyped row.
  ASSERT_EQ(out.problems.size(), 2u);
  EXPECT_NE(out.problems[0].find("db_health would be called dbHealth"), std::string::npos)
      << out.problems[0];
  EXPECT_NE(out.problems[1].find("count_assets has no typed row"), std::string::npos)
      << out.problems[1];
}

TEST_F(TsWriterTest, ARoutedCommandAnswersWithTheReplyOfTheActionItIsCalledWith) {
  ASSERT_TRUE(dispatcher_.add("video_replication", routed_handler).has_value());
  Surface s = listing_list_assets();
  // Keys are the table's name, the action and the slot. `count.reply` and `rename-all.data` have
  // no entry, so they keep what the C++ types give: `number` and `string`.
  s.member_types = {{"RoutedActions.count.data", "{ id: string }"},
                    {"RoutedActions.rename-all.reply", "string[]"}};
  const auto out = write_ipc_files(dispatcher_, s);
  EXPECT_TRUE(out.problems.empty()) << out.problems.front();
  EXPECT_NE(
      out.commands_ts.find("export const videoReplication = <A extends keyof RoutedActions>(args: "
                           "RoutedRequest & { action: A }) => invoke<RoutedActions[A]['reply']>("
                           "'video_replication', args);"),
      std::string::npos)
      << out.commands_ts;
  EXPECT_NE(out.commands_ts.find("  RoutedActions,\n  RoutedRequest,\n"), std::string::npos)
      << out.commands_ts;
  // Each action with its own data and reply, the surface's page types where it names one.
  for (const char* line : {"  'count': { data: { id: string }; reply: number };\n",
                           "  'rename-all': { data: string; reply: string[] };\n",
                           "  [A in keyof RoutedActions]: { projectId: string; action: A; data?: "
                           "RoutedActions[A]['data']; };\n"}) {
    EXPECT_NE(out.types_ts.find(line), std::string::npos) << line << out.types_ts;
  }
}

TEST_F(TsWriterTest, APageTypeForAnActionTheTableLacksIsAProblem) {
  ASSERT_TRUE(dispatcher_.add("video_replication", routed_handler).has_value());
  Surface s = listing_list_assets();
  // `counts` matches no action in the table, which has `count`; the entry has to be reported and
  // not dropped.
  s.member_types = {{"RoutedActions.counts.data", "{ id: string }"}};
  const auto out = write_ipc_files(dispatcher_, s);
  ASSERT_EQ(out.problems.size(), 1u);
  EXPECT_EQ(out.problems[0], "member type for nothing: RoutedActions.counts.data");
}

}  // namespace
}  // namespace qv::gen_ipc
