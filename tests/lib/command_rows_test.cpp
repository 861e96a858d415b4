/*
 * Drives a Dispatcher through the test call helper and checks which rows can be registered, how
 * arguments are read, and what text comes back for successes and failures. The fixture gives every
 * test a fresh dispatcher, and the test registers the rows it needs before calling or inspecting
 * them. Handlers come in three shapes: a coroutine returning a Task, an inline function returning
 * a Result, and one that answers through a Reply. The first two run against shared case tables, so
 * their answers must agree to the byte.
 */
#include "lib/command_rows.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "commands/register.h"
#include "common/test_app.h"
#include "support/runtime.h"

namespace qv::lib {
namespace {

using nlohmann::json;
using test::call;

// dispatcher_ is built from runtime_ and app_, so it must stay declared after them: members are
// constructed in declaration order and destroyed in reverse.
class CommandRowsTest : public ::testing::Test {
 protected:
  CommandRowsTest() : runtime_(4, 2), dispatcher_(runtime_, app_) {}
  // A destructor's body runs before the members are destroyed, so the runtime shuts down while
  // app_ and dispatcher_ still exist.
  ~CommandRowsTest() override { runtime_.shutdown(); }

  Runtime runtime_;
  test::TestApp app_;
  Dispatcher dispatcher_;
};

// Every name of the table is either served by a typed handler or declared unavailable, never
// both and never neither: a forgotten registration or a stale entry of the list shows up here.
TEST_F(CommandRowsTest, EveryCommandHasExactlyOneRow) {
  auto registered = commands::register_all_commands(dispatcher_, app_.deps);
  ASSERT_TRUE(registered.has_value()) << format_app_error(registered.error());

  // The plug-in calls' rows are the shell's (its own test covers them).
  const auto table = command_table().first(kOwnCommandCount);
  // The position in the table is also the row number the dispatcher takes; the slice starts at the
  // table's first entry, so the two stay aligned.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const bool served = dispatcher_.has_handler(i);
    const bool unavailable = dispatcher_.is_unavailable(i);
    // For two bools, unequal means exactly one is true. When they are equal, served alone tells
    // which message fits.
    EXPECT_NE(served, unavailable) << table[i].name << (served ? " has both" : " has neither");
    if (served) {
      EXPECT_TRUE(dispatcher_.row_types(i).has_value()) << table[i].name << " is untyped";
    }
  }

  const auto declared = commands::unavailable_commands();
  for (auto name : declared) {
    // An unavailable command still counts as handled: the caller gets a failed answer with a text
    // instead of no answer.
    const auto r = call(dispatcher_, std::string(name), json::object());
    ASSERT_TRUE(r.handled) << name;
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value(), "命令 " + std::string(name) + " 暂不可用");
  }
}

TEST_F(CommandRowsTest, AHandlerAndAnUnavailableRowExcludeEachOther) {
  auto noop = [](CallContext, NoArgs) -> Task<std::nullptr_t> { co_return nullptr; };
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  ASSERT_TRUE((dispatcher_.add<NoArgs, std::nullptr_t>("list_assets", noop).has_value()));
  EXPECT_FALSE(dispatcher_.add_unavailable("list_assets").has_value());

  ASSERT_TRUE(dispatcher_.add_unavailable("count_assets").has_value());
  // The refusal holds in this order too, and a repeated declaration or an unknown name is refused
  // as well.
  EXPECT_FALSE((dispatcher_.add<NoArgs, std::nullptr_t>("count_assets", noop).has_value()));
  EXPECT_FALSE(dispatcher_.add_unavailable("count_assets").has_value());
  EXPECT_FALSE(dispatcher_.add_unavailable("no_such_command").has_value());
}

// The members cover three kinds of presence: name is required, limit may be missing or null and is
// then empty, and tags falls back to an empty list when missing or null.
struct PairArgs {
  std::string name;
  std::optional<std::int64_t> limit;
  std::vector<std::string> tags;
  static constexpr auto json_record =
      qv::json::record({.name = "PairArgs"}, qv::json::field("name", &PairArgs::name),
                       qv::json::field("limit", &PairArgs::limit),
                       qv::json::field("tags", &PairArgs::tags, qv::json::kDefault));
};

// The handlers fill this by position, so reordering the members means changing them too. An empty
// limit is written as null, not left out.
struct PairReply {
  std::string name;
  std::optional<std::int64_t> limit;
  std::uint64_t tag_count = 0;
  static constexpr auto json_record =
      qv::json::record({.name = "PairReply"}, qv::json::field("name", &PairReply::name),
                       qv::json::field("limit", &PairReply::limit),
                       qv::json::field("tagCount", &PairReply::tag_count));
};

// The name "refuse" selects the failure path. Other names are echoed with the tags reduced to
// their count, so ["x","y"] gives 2.
Task<PairReply> echo_pair(CallContext, PairArgs a) {
  if (a.name == "refuse") co_return fail(AppError::other("拒绝"));
  co_return PairReply{a.name, a.limit, a.tags.size()};
}

// Must behave exactly like echo_pair, because one table of expected texts serves both.
Result<PairReply> echo_pair_inline(CallContext&, PairArgs a) {
  if (a.name == "refuse") return fail(AppError::other("拒绝"));
  return PairReply{a.name, a.limit, a.tags.size()};
}

// A typed row reads its arguments with the same texts as CallContext::args and writes its reply
// as lib::reply would, whether it runs spawned or inline.
TEST_F(CommandRowsTest, TypedRowsReadAndWriteLikeTheUntypedCalls) {
  ASSERT_TRUE(dispatcher_.add("list_assets", echo_pair).has_value());
  ASSERT_TRUE(dispatcher_.add("screenshot_image", echo_pair_inline).has_value());

  struct Case {
    CallArgs args;
    bool ok;
    // A failure is written as key|message; an empty key marks a handler's own error, which gets no
    // "invalid args" prefix.
    std::string text;  // the answer's JSON text, without the command's name
  };
  const std::string bad = "invalid args `{key}` for command `{cmd}`: ";
  const Case cases[] = {
      {json{{"name", "a"}, {"limit", 3}, {"tags", {"x", "y"}}}, true,
       R"({"name":"a","limit":3,"tagCount":2})"},
      {json{{"name", "a"}, {"limit", nullptr}}, true, R"({"name":"a","limit":null,"tagCount":0})"},
      {json{{"limit", 3}}, false, "name|command {cmd} missing required key name"},
      {json{{"name", 1}}, false, "name|invalid type: integer `1`, expected a string"},
      {json{{"name", "a"}, {"limit", 1.5}}, false,
       "limit|invalid type: floating point `1.5`, expected i64"},
      // As for CallContext::args, null keeps a defaulted member's default.
      {json{{"name", "a"}, {"tags", nullptr}}, true, R"({"name":"a","limit":null,"tagCount":0})"},
      {json{{"name", "a"}, {"tags", {1}}}, false,
       "tags|invalid type: integer `1`, expected a string"},
      {Bytes{1}, false,
       "name|command {cmd} expected a value for key name but the IPC call used a bytes payload"},
      {json{{"name", "refuse"}}, false, "|拒绝"},
  };
  for (const char* command : {"list_assets", "screenshot_image"}) {
    for (const auto& c : cases) {
      const auto r = call(dispatcher_, command, c.args);
      ASSERT_TRUE(r.handled);
      EXPECT_EQ(r.ok, c.ok) << command << " " << r.text;
      std::string expected = c.text;
      // For {"limit":3} sent to list_assets, the key is "name" and the text becomes: invalid args
      // `name` for command `list_assets`: command list_assets missing required key name.
      if (!c.ok) {
        const auto bar = expected.find('|');
        const std::string key = expected.substr(0, bar);
        expected = expected.substr(bar + 1);
        if (!key.empty()) expected = bad + expected;
        for (auto [from, to] : {std::pair{std::string("{key}"), key},
                                std::pair{std::string("{cmd}"), std::string(command)}}) {
          // A placeholder can occur more than once, as {cmd} does for a missing key. The loop ends
          // because no replacement contains the placeholder it replaces.
          for (auto at = expected.find(from); at != std::string::npos; at = expected.find(from)) {
            expected.replace(at, from.size(), to);
          }
        }
        // Errors travel as JSON strings, so the expected text needs the quotes and escapes that
        // dump adds.
        expected = json(expected).dump();
      }
      EXPECT_EQ(r.text, expected) << command;
    }
  }
}

// The name argument itself becomes the reply text, which lets a case choose the exact bytes;
// PairReply only serves as the row's described type.
Task<RawReply<PairReply>> raw_pair(CallContext, PairArgs a) {
  if (a.name == "refuse") co_return fail(AppError::other("拒绝"));
  if (a.name == "throw") throw std::runtime_error("boom");
  co_return RawReply<PairReply>{a.name};
}

// Here the exception leaves a plain function rather than a coroutine, and must still turn into the
// same failed answer.
Result<RawReply<PairReply>> raw_pair_inline(CallContext&, PairArgs a) {
  if (a.name == "refuse") return fail(AppError::other("拒绝"));
  if (a.name == "throw") throw std::runtime_error("boom");
  return RawReply<PairReply>{a.name};
}

// A row whose reply text its own writer made hands that text on unchanged (never re-encoded as a
// string, spacing and member order as written), and still answers its failures.
TEST_F(CommandRowsTest, RawRowsHandTheirTextOnUnchanged) {
  ASSERT_TRUE(dispatcher_.add("list_assets", raw_pair).has_value());
  ASSERT_TRUE(dispatcher_.add("screenshot_image", raw_pair_inline).has_value());
  // Parsing and dumping this again would change it: the space inside the array would go, "a" would
  // sort before "z", and the escape would become a plain character. It also lacks PairReply's
  // members, so a pass shows the text is not checked against that type.
  const std::string written = R"({"z":1.0,"a":[ null ],"引":"\u00e9"})";
  const struct {
    json args;
    bool ok;
    std::string text;
  } cases[] = {
      {json{{"name", written}}, true, written},
      {json{{"name", "refuse"}}, false, R"("拒绝")"},
      {json{{"name", "throw"}}, false, R"("内部错误：boom")"},
      {json{{"limit", 1}}, false,
       json("invalid args `name` for command `{cmd}`: command {cmd} missing required key name")
           .dump()},
  };
  for (const std::string command : {"list_assets", "screenshot_image"}) {
    EXPECT_EQ(dispatcher_.row_types(*find_command(command))->reply()->name, "PairReply");
    for (const auto& c : cases) {
      const auto r = call(dispatcher_, command, c.args);
      ASSERT_TRUE(r.handled);
      EXPECT_EQ(r.ok, c.ok) << command << " " << r.text;
      std::string expected = c.text;
      // The expected text was dumped before the name goes in, which works because these command
      // names hold nothing that JSON escapes. The 5 below is the length of "{cmd}".
      for (auto at = expected.find("{cmd}"); at != std::string::npos; at = expected.find("{cmd}")) {
        expected.replace(at, 5, command);
      }
      EXPECT_EQ(r.text, expected) << command;
    }
  }
}

// A record may read itself (the plug-ins keep their own texts); a row may answer the call itself,
// with bytes or from another thread, and still gets its arguments read and its failures answered.
struct SelfReadArgs {
  std::string name;
  static constexpr auto json_record =
      qv::json::record({.name = "SelfReadArgs"}, qv::json::field("name", &SelfReadArgs::name));
  // Replaces the field-by-field reading, so its error arrives without the "invalid args" prefix
  // seen in the other tests.
  static Result<SelfReadArgs> read(const CallContext& ctx) {
    // get_if gives null when the call carried bytes, so the null test must come first in the
    // condition below.
    const auto* args = std::get_if<json>(&ctx.raw_args());
    if (!args || !args->is_object() || !(*args)["name"].is_string()) {
      return fail(AppError::other("missing required key name"));
    }
    return SelfReadArgs{(*args)["name"].get<std::string>()};
  }
};

TEST_F(CommandRowsTest, AnsweringRowsReadTheirArgumentsAndAlwaysAnswer) {
  ASSERT_TRUE((dispatcher_.add<SelfReadArgs, BytesReply>("screenshot_image", [](CallContext&,
                                                                                SelfReadArgs a,
                                                                                Reply reply) {
                // Throwing before the reply is resolved leaves the call unanswered by the handler,
                // so the failure text has to come from the dispatcher.
                if (a.name == "throw") throw std::runtime_error("boom");
                reply.resolve_bytes(a.name);
              })).has_value());
  ASSERT_TRUE(dispatcher_.row_types(*find_command("screenshot_image")).has_value());
  EXPECT_EQ(dispatcher_.row_types(*find_command("screenshot_image"))->reply()->kind,
            TypeDesc::Kind::kBytes);

  struct Case {
    CallArgs args;
    bool ok;
    std::string text;
  } cases[] = {
      {json{{"name", "ab"}}, true, "[97,98]"},  // bytes as numbers without a bytes sink
      {json{{"name", 1}}, false, R"("missing required key name")"},
      {Bytes{1}, false, R"("missing required key name")"},
      {json{{"name", "throw"}}, false, R"("内部错误：boom")"},
  };
  for (const auto& c : cases) {
    const auto r = call(dispatcher_, "screenshot_image", c.args);
    ASSERT_TRUE(r.handled);
    EXPECT_EQ(r.ok, c.ok) << r.text;
    EXPECT_EQ(r.text, c.text);
  }
}

// The rows keep what the pages' typed client is written from: the argument record's keys and
// presence, the reply's shape.
TEST_F(CommandRowsTest, RowsDescribeTheirArgumentsAndReply) {
  ASSERT_TRUE(dispatcher_.add("list_assets", echo_pair).has_value());
  const auto types = dispatcher_.row_types(*find_command("list_assets"));
  ASSERT_TRUE(types.has_value());

  using K = TypeDesc::Kind;
  const TypeDesc* args = types->args();
  ASSERT_EQ(args->kind, K::kRecord);
  EXPECT_EQ(args->name, "PairArgs");
  // This has to be an ASSERT, since the lines below index fields 0 to 2.
  ASSERT_EQ(args->fields.size(), 3u);
  EXPECT_EQ(args->fields[0].key, "name");
  EXPECT_EQ(args->fields[0].type->kind, K::kString);
  EXPECT_EQ(args->fields[1].type->kind, K::kOptional);
  // The optional wraps the integer, so the number's descriptor sits one level down, in element.
  EXPECT_EQ(args->fields[1].type->element->kind, K::kNumber);
  // This flag is what tells a defaulted member from an optional one: tags stays a plain array
  // type, while limit has a type of its own for being absent.
  EXPECT_TRUE(args->fields[2].defaulted);
  EXPECT_EQ(args->fields[2].type->kind, K::kArray);
  // Compares the descriptor itself, not just its kind, so the element must be described exactly as
  // a std::string is elsewhere.
  EXPECT_EQ(args->fields[2].type->element, describe<std::string>());

  const TypeDesc* reply = types->reply();
  ASSERT_EQ(reply->kind, K::kRecord);
  // Descriptions carry the JSON key, not the C++ member name tag_count.
  EXPECT_EQ(reply->fields[2].key, "tagCount");
}

}  // namespace
}  // namespace qv::lib
