/*
 * Drives the dispatcher from registration to reply: handlers are added under table names, calls
 * are sent through test::call or dispatch_command, and the text that reaches the reply sink is
 * compared exactly. Spawned handlers are coroutines that may suspend on blocking work, while
 * inline handlers return their result on the calling thread. Many tests register a small handler
 * under a real name such as list_assets, because names outside the table are refused. The last
 * group tests Reply alone, without a runtime, as it is what turns values, errors and bytes into
 * the final answer.
 */
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/providers.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "core/assets/library_paths.h"
#include "support/runtime.h"

namespace qv::lib {
namespace {

using nlohmann::json;
using test::call;

// Gives each test a fresh runtime, app and dispatcher with no handlers registered. The dispatcher
// is built from the other two, so it has to stay declared after them: members are constructed in
// declaration order.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : runtime_(4, 2), dispatcher_(runtime_, app_) {}
  // The destructor body runs before any member is destroyed, so the runtime stops while
  // dispatcher_ and app_ still exist. Left to member destruction, runtime_ would go last, after
  // both.
  ~DispatcherTest() override { runtime_.shutdown(); }

  // Returns the rejection as a decoded string. It suits only errors whose body is a JSON string;
  // for a body that is an object, as a cancelled error has, get<std::string>() would throw.
  std::string rejection(const test::CallResult& r) {
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.ok) << r.text;
    return r.value().get<std::string>();
  }

  Runtime runtime_;
  test::TestApp app_;
  Dispatcher dispatcher_;
};

TEST_F(DispatcherTest, PingAndTheArgumentRejections) {
  ASSERT_TRUE(commands::register_all_commands(dispatcher_, app_.deps).has_value());

  // The extra key "unused" must not cause a rejection.
  auto ok = call(dispatcher_, "ping", json{{"name", "x"}, {"unused", 1}});
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.value(), "pong, x");
  EXPECT_EQ(call(dispatcher_, "ping", json{{"name", "素材"}}).value(), "pong, 素材");
  EXPECT_EQ(call(dispatcher_, "ping", json{{"name", ""}}).value(), "pong, ");

  struct Case {
    CallArgs args;
    std::string text;
  };
  const std::string prefix = "invalid args `name` for command `ping`: ";
  // An array payload counts as a missing key, even though it contains a string. A null is
  // different: the key is present, so a required string reports a type error, whereas an optional
  // argument takes null as absent.
  const Case cases[] = {
      {json::object(), prefix + "command ping missing required key name"},
      {json::array({"x"}), prefix + "command ping missing required key name"},
      {json{{"name", 5}}, prefix + "invalid type: integer `5`, expected a string"},
      {json{{"name", nullptr}}, prefix + "invalid type: null, expected a string"},
      {Bytes{1, 2, 3},
       prefix + "command ping expected a value for key name but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(call(dispatcher_, "ping", c.args)), c.text);
}

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  ASSERT_TRUE(commands::register_all_commands(dispatcher_, app_.deps).has_value());
  // The 39-character name is one longer than the longest name in the table, and the empty one is
  // shorter than the shortest.
  for (const std::string& name :
       std::vector<std::string>{"Ping", "ping ", "pin", std::string(39, 'a'), ""}) {
    EXPECT_FALSE(call(dispatcher_, name, json{{"name", "x"}}).handled) << "'" << name << "'";
  }
  // The two spaces before "not" are intended: one belongs to the requested name, which is echoed
  // untrimmed.
  EXPECT_EQ(command_not_found_text("ping "), "Command ping  not found");
}

TEST_F(DispatcherTest, RegistrationIsChecked) {
  auto noop = [](CallContext) -> CommandTask { co_return nullptr; };
  EXPECT_TRUE(dispatcher_.add_spawned("list_assets", noop).has_value());
  EXPECT_FALSE(dispatcher_.add_spawned("list_assets", noop).has_value());  // twice
  EXPECT_FALSE(dispatcher_.add_spawned("no_such_command", noop).has_value());
  EXPECT_FALSE(dispatcher_.add_spawned("screenshot_image", noop).has_value());  // inline name
  EXPECT_TRUE(
      dispatcher_
          .add_inline("screenshot_image", [](CallContext&) -> Result<ReplyValue> { return 1; })
          .has_value());
  // Only the two successful registrations count. The refused ones must not mark a name as served,
  // which would make this number smaller.
  EXPECT_EQ(dispatcher_.unserved().size(), kCommandCount - 2);

  // A name without a handler still answers.
  EXPECT_EQ(rejection(call(dispatcher_, "count_assets", json::object())),
            "命令 count_assets 暂不可用");
}

TEST_F(DispatcherTest, OptionalNullIsAbsentAndHandlersReadTheirDeps) {
  ASSERT_TRUE(dispatcher_
                  .add_spawned("list_assets",
                               [](CallContext ctx) -> CommandTask {
                                 // An absent limit and a null one both give an empty optional,
                                 // shown as -1. For 1.5 the read itself fails, and QV_CO_TRY ends
                                 // the handler with that error before the co_return.
                                 auto limit = QV_CO_TRY(ctx.optional_arg<std::int64_t>("limit"));
                                 co_return ReplyValue(limit ? *limit : -1);
                               })
                  .has_value());
  EXPECT_EQ(call(dispatcher_, "list_assets", json::object()).value(), -1);
  EXPECT_EQ(call(dispatcher_, "list_assets", json{{"limit", nullptr}}).value(), -1);
  EXPECT_EQ(call(dispatcher_, "list_assets", json{{"limit", 7}}).value(), 7);
  EXPECT_EQ(rejection(call(dispatcher_, "list_assets", json{{"limit", 1.5}})),
            "invalid args `limit` for command `list_assets`: invalid type: floating point `1.5`, "
            "expected i64");

  // The real handlers on a dispatcher of their own: the one above already serves list_assets.
  Dispatcher all(runtime_, app_);
  ASSERT_TRUE(commands::register_all_commands(all, app_.deps).has_value());
  // Filled after registration, as setup does: the handlers read the deps when a call starts.
  auto paths = std::make_shared<core::assets::LibraryPaths>();
  paths->root = "/data/lib";
  // Changes the field on the same deps object that was passed to registration, so library_root can
  // only return this path if it reads the field at call time.
  app_.deps->paths = paths;
  EXPECT_EQ(call(all, "library_root", json::object()).value(), "/data/lib");
}

// A dependency left missing stops the start-up with its name, before any call could reach it.
TEST_F(DispatcherTest, MissingDependenciesAreNamedAtStartUp) {
  // Works on a copy, so the fields filled in below leave app_.deps as it was. The check reports
  // all missing fields in one message, in a fixed order, instead of stopping at the first.
  commands::CommandDeps deps = *app_.deps;  // no library, no account, no generation
  auto missing = commands::check_command_deps(deps);
  ASSERT_FALSE(missing);
  EXPECT_EQ(format_app_error(missing.error()),
            "command dependencies missing: db, paths, workspace, settings, naming, generation, "
            "recovery_peers, auth");

  test::TestLibrary lib;
  deps.db = lib.shared();
  deps.paths = std::make_shared<core::assets::LibraryPaths>(lib.paths());
  deps.workspace = std::make_shared<core::file_workspace::FileWorkspaceState>(
      lib.dir() / "file-workspace.json", lib.dir() / "data",
      core::file_workspace::FileWorkspaceConfig{});
  deps.settings = std::make_shared<SettingsState>(lib.dir() / "settings.json", default_settings());
  // AutoNaming takes deps.cloud here, so this must come before the next statement clears it.
  deps.naming = std::make_shared<AutoNaming>(app_, runtime_, deps.db, deps.settings, deps.cloud,
                                             test::shared_providers());
  // The test app supplies cloud, which is why the first message did not list it. Clearing it shows
  // that it is checked too, and that it is named last.
  deps.cloud = nullptr;
  missing = commands::check_command_deps(deps);
  ASSERT_FALSE(missing);
  EXPECT_EQ(format_app_error(missing.error()),
            "command dependencies missing: generation, recovery_peers, auth, cloud");
}

TEST_F(DispatcherTest, SpawnedCallsAnswerInTheOrderTheyFinish) {
  // The gate holds call 1 back until call 2 has answered, which makes the finishing order certain
  // without sleeps. A shared_future is used because it can be copied into the handler's closure.
  auto first_may_finish = std::make_shared<std::promise<void>>();
  auto gate = first_may_finish->get_future().share();
  ASSERT_TRUE(dispatcher_
                  .add_spawned("list_assets",
                               [gate](CallContext ctx) -> CommandTask {
                                 auto id = QV_CO_TRY(ctx.arg<int>("id"));
                                 if (id == 1) {
                                   // Waiting inside run_blocking suspends the coroutine instead of
                                   // holding the thread that runs it. The captured gate lives in
                                   // the lambda object and not in the coroutine frame, so this
                                   // reference relies on the dispatcher keeping the registered
                                   // handler alive.
                                   co_await run_blocking([&gate] { gate.wait(); });
                                 }
                                 co_return ReplyValue(id);
                               })
                  .has_value());
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> both;
  auto both_done = both.get_future();
  // Runs once per answer, possibly on different threads, so mu guards order. Call 2 answers first
  // and makes the size 1, which opens the gate; call 1 then answers and makes it 2, which wakes
  // the test. Testing for exact sizes sets each promise once, as a second set_value would throw.
  auto sink = [&](bool, std::string text) {
    std::lock_guard lock(mu);
    order.push_back(std::stoi(text));
    if (order.size() == 1) first_may_finish->set_value();
    if (order.size() == 2) both.set_value();
  };
  // This dispatch has to return before its call is answered: the gate opens only after the next
  // line's call replies, so a dispatch that waited for the answer would hang here.
  EXPECT_TRUE(dispatcher_.dispatch_command({"list_assets", json{{"id", 1}}, "main", Reply(sink)}));
  EXPECT_TRUE(dispatcher_.dispatch_command({"list_assets", json{{"id", 2}}, "main", Reply(sink)}));
  // The bounded wait turns a lost answer into a failure at this line instead of an endless wait.
  ASSERT_EQ(both_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

// Argument record read by ctx.args and written back by reply, both through json_record. The order
// of the fields there decides which bad field is reported first and the key order of the output. A
// missing or null source keeps the initializer "auto" because of kDefault, but a value of the
// wrong type is still an error.
struct SampleArgs {
  std::string asset_id;
  std::optional<std::int64_t> limit;
  std::string source = "auto";
  static constexpr auto json_record =
      qv::json::record({.name = "SampleArgs"}, qv::json::field("assetId", &SampleArgs::asset_id),
                       qv::json::field("limit", &SampleArgs::limit),
                       qv::json::field("source", &SampleArgs::source, qv::json::kDefault));
};

TEST_F(DispatcherTest, DeclaredArgumentsReadLikeSingleKeys) {
  ASSERT_TRUE(dispatcher_
                  .add_spawned("list_assets",
                               [](CallContext ctx) -> CommandTask {
                                 auto a = QV_CO_TRY(ctx.args<SampleArgs>());
                                 co_return reply(a);
                               })
                  .has_value());
  const auto ok = call(dispatcher_, "list_assets", nlohmann::json{{"assetId", "a1"}});
  ASSERT_TRUE(ok.ok) << ok.text;
  // The absent limit is written as null, not left out.
  EXPECT_EQ(ok.text, R"({"assetId":"a1","limit":null,"source":"auto"})");
  EXPECT_EQ(call(dispatcher_, "list_assets",
                 nlohmann::json{{"assetId", "a"}, {"limit", 3}, {"source", nullptr}})
                .text,
            R"({"assetId":"a","limit":3,"source":"auto"})");
  EXPECT_EQ(
      call(dispatcher_, "list_assets", nlohmann::json{{"assetId", "a"}, {"source", "manual"}}).text,
      R"({"assetId":"a","limit":null,"source":"manual"})");

  struct Case {
    CallArgs args;
    std::string text;
  };
  // In the second case both limit and source are wrong, and only limit is reported. The bytes
  // payload has no keys at all, so it fails at the first field, assetId.
  const Case cases[] = {
      // Fields are looked up in declaration order: the first one that fails decides.
      {nlohmann::json{{"limit", "x"}},
       "invalid args `assetId` for command `list_assets`: command list_assets missing required "
       "key assetId"},
      {nlohmann::json{{"assetId", "a"}, {"limit", "x"}, {"source", 1}},
       "invalid args `limit` for command `list_assets`: invalid type: string \"x\", expected "
       "i64"},
      {nlohmann::json{{"assetId", "a"}, {"source", 1}},
       "invalid args `source` for command `list_assets`: invalid type: integer `1`, expected a "
       "string"},
      {Bytes{1},
       "invalid args `assetId` for command `list_assets`: command list_assets expected a value "
       "for key assetId but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection(call(dispatcher_, "list_assets", c.args)), c.text);
  }
}

// A failed step the handler passes on answers the call with its error; nothing after it runs.
TEST_F(DispatcherTest, ABlockingStepThatFailsAnswersWithItsErrorAndEndsTheHandler) {
  // Counts the calls that got past both blocking steps. It is shared with the handler and atomic
  // because the handler may run on another thread than the test.
  auto reached = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(dispatcher_
                  .add_spawned("list_assets",
                               [reached](CallContext ctx) -> CommandTask {
                                 auto what = QV_CO_TRY(ctx.arg<std::string>("what"));
                                 // The lambda may capture what by reference: it lives in the
                                 // coroutine frame, which stays alive while the handler is
                                 // suspended on this step.
                                 auto stepped = co_await ctx.blocking([&]() -> Result<int> {
                                   if (what == "fail") return fail(AppError::media("磁盘已满"));
                                   if (what == "throw") throw std::runtime_error("boom");
                                   return 41;
                                 });
                                 // A failed Result comes back from the await as an ordinary value,
                                 // and it is this line that ends the handler with its error.
                                 // Without it the handler would carry on to the second step.
                                 auto n = QV_CO_TRY(std::move(stepped));
                                 auto done = co_await ctx.blocking([&]() -> Result<void> {
                                   if (what == "fail-void") return fail(AppError::other("不行"));
                                   return {};
                                 });
                                 // There is no value to take from a Result<void>, yet it still has
                                 // to be tested; otherwise "fail-void" would reach the counter and
                                 // answer 42.
                                 QV_CO_TRY(std::move(done));
                                 ++*reached;
                                 co_return ReplyValue(n + 1);
                               })
                  .has_value());
  EXPECT_EQ(call(dispatcher_, "list_assets", nlohmann::json{{"what", "ok"}}).value(), 42);
  EXPECT_EQ(*reached, 1);
  EXPECT_EQ(rejection(call(dispatcher_, "list_assets", nlohmann::json{{"what", "fail"}})),
            format_app_error(AppError::media("磁盘已满")));
  EXPECT_EQ(rejection(call(dispatcher_, "list_assets", nlohmann::json{{"what", "fail-void"}})),
            format_app_error(AppError::other("不行")));
  EXPECT_EQ(rejection(call(dispatcher_, "list_assets", nlohmann::json{{"what", "throw"}})),
            "内部错误：boom");
  // Still 1 after three failing calls: only the "ok" call, which answered 41 + 1 = 42, got as far
  // as the counter.
  EXPECT_EQ(*reached, 1);
}

// A plain value comes back as it is; a failure is the handler's to act on and answer in its own
// words.
TEST_F(DispatcherTest, BlockingStepsOfPlainValuesAndFailuresTheHandlerKeeps) {
  ASSERT_TRUE(dispatcher_
                  .add_spawned("list_assets",
                               [](CallContext ctx) -> CommandTask {
                                 auto what = QV_CO_TRY(ctx.arg<std::string>("what"));
                                 // A callable that returns a plain bool gives that bool back from
                                 // the await, so there is nothing to unwrap with QV_CO_TRY.
                                 const bool busy =
                                     co_await ctx.blocking([&] { return what == "busy"; });
                                 auto step = co_await ctx.blocking([&]() -> Result<int> {
                                   if (busy) return fail(AppError::other("忙"));
                                   return 7;
                                 });
                                 // Looks at the result itself instead of passing it to QV_CO_TRY,
                                 // so the step's own text "忙" does not reach the caller. The event
                                 // proves that the handler went on running after the failed step.
                                 if (!step) {
                                   ctx.app().emit_event("kept", nullptr);
                                   co_return fail(AppError::other("自己的话"));
                                 }
                                 co_return ReplyValue(*step);
                               })
                  .has_value());
  EXPECT_EQ(call(dispatcher_, "list_assets", json{{"what", "idle"}}).value(), 7);
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(rejection(call(dispatcher_, "list_assets", json{{"what", "busy"}})), "自己的话");
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].name, "kept");
}

TEST_F(DispatcherTest, UnexpectedFailuresStillAnswer) {
  ASSERT_TRUE(dispatcher_
                  .add_spawned("list_assets",
                               [](CallContext ctx) -> CommandTask {
                                 auto what = QV_CO_TRY(ctx.arg<std::string>("what"));
                                 if (what == "throw") throw std::runtime_error("boom");
                                 // These bytes are not valid UTF-8, so the failure comes only when
                                 // the value is turned into reply text, after the handler has
                                 // returned. The call must still be rejected; the test requires
                                 // some message but does not fix its wording.
                                 if (what == "bad-utf8") co_return ReplyValue("\xff\xfe");
                                 co_return fail(AppError::media("无法解码"));
                               })
                  .has_value());
  EXPECT_EQ(rejection(call(dispatcher_, "list_assets", json{{"what", "throw"}})), "内部错误：boom");
  EXPECT_EQ(rejection(call(dispatcher_, "list_assets", json{{"what", "error"}})),
            "media: 无法解码");
  const std::string bad = rejection(call(dispatcher_, "list_assets", json{{"what", "bad-utf8"}}));
  EXPECT_FALSE(bad.empty());

  // An inline handler throws on the caller's own thread, so the exception must become a rejection
  // there and not escape from the dispatch.
  ASSERT_TRUE(dispatcher_
                  .add_inline("screenshot_image",
                              [](CallContext&) -> Result<ReplyValue> {
                                throw std::logic_error("inline boom");
                              })
                  .has_value());
  EXPECT_EQ(rejection(call(dispatcher_, "screenshot_image", json::object())),
            "内部错误：inline boom");
}

TEST_F(DispatcherTest, InlineHandlersRunOnTheCallingThread) {
  // Written by the handler and read by the test without a lock, which works only because both are
  // on the same thread.
  std::thread::id seen;
  ASSERT_TRUE(dispatcher_
                  .add_inline("screenshot_image",
                              [&seen](CallContext&) -> Result<ReplyValue> {
                                seen = std::this_thread::get_id();
                                return nullptr;
                              })
                  .has_value());
  auto r = call(dispatcher_, "screenshot_image", json::object());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  EXPECT_EQ(seen, std::this_thread::get_id());
}

TEST(Reply, AnswersExactlyOnceAndNeverStaysSilent) {
  std::vector<std::pair<bool, std::string>> got;
  {
    // The first answer wins: the reject that follows resolve is ignored, so this block adds one
    // entry to got.
    Reply r([&](bool ok, std::string t) { got.emplace_back(ok, std::move(t)); });
    r.resolve(ReplyValue{{"b", 1}, {"a", 2.0}});
    r.reject(AppError::other("late"));
  }
  {
    // Destroyed without an answer, so the Reply sends a fixed rejection itself and the page is not
    // left waiting.
    Reply dropped([&](bool ok, std::string t) { got.emplace_back(ok, std::move(t)); });
  }
  ASSERT_EQ(got.size(), 2u);
  // The keys stay in the order they were written, b before a, and 2.0 keeps its decimal point.
  EXPECT_EQ(got[0], (std::pair<bool, std::string>{true, R"({"b":1,"a":2.0})"}));
  EXPECT_EQ(got[1], (std::pair<bool, std::string>{false, "\"命令未返回结果\""}));
}

// A failure the pages act on carries its kind beside its text; every other one is its text alone.
TEST(Reply, RejectionsCarryTheKindThePagesActOn) {
  // The first two cases have the same message, "codex: 已取消", but only the first has the cancelled
  // kind and becomes an object. The kind of the error decides the form, not its text.
  struct Case {
    AppError error;
    std::string body;
  } cases[] = {
      {AppError::cancelled(), R"({"message":"codex: 已取消","kind":"cancelled"})"},
      {AppError::codex("已取消"), R"("codex: 已取消")"},
      {AppError::other("配额不足"), R"("配额不足")"},
      {AppError::not_found("project x"), R"("not found: project x")"},
  };
  for (const auto& c : cases) {
    std::string body;
    // The sink must run inside reject: body is compared on the next statement, while r is still
    // alive.
    Reply r([&](bool ok, std::string t) {
      EXPECT_FALSE(ok);
      body = std::move(t);
    });
    r.reject(c.error);
    EXPECT_EQ(body, c.body);
  }
}

TEST(Reply, BytesGoToTheBytesSinkOrBecomeNumbersWithoutOne) {
  // The length is given because the literal starts with a zero byte; without it the string would
  // be empty.
  const std::string bytes("\0\x7f\xff", 3);
  std::vector<std::string> texts, raw;
  {
    // With a bytes sink the data arrives there unchanged and the text sink receives nothing, not
    // even from the later resolve.
    Reply r([&](bool, std::string t) { texts.push_back(std::move(t)); },
            [&](std::string b) { raw.push_back(std::move(b)); });
    r.resolve_bytes(bytes);
    r.resolve(nullptr);  // answered already
  }
  {
    // Without a bytes sink, the bytes 00 7f ff become the text [0,127,255], read as unsigned
    // values. The second resolve_bytes is ignored, so texts ends with one entry.
    Reply r([&](bool, std::string t) { texts.push_back(std::move(t)); });
    r.resolve_bytes(bytes);
    r.resolve_bytes("");
  }
  EXPECT_EQ(raw, std::vector<std::string>{bytes});
  EXPECT_EQ(texts, std::vector<std::string>{"[0,127,255]"});
}

}  // namespace
}  // namespace qv::lib
