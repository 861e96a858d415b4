/*
 * Runs the describe and prompt commands through the real dispatcher, against a temporary library,
 * a fake Codex CLI and, where a test asks for it, the real account client on a fake backend. The
 * fixture registers the commands first and then fills the shared deps that their handlers work
 * with. A call comes back as a reply with ok, text and value; what it did is then read from the
 * library rows, the recorded CLI runs, the backend's requests and the app's events. Tests that
 * need a describe in progress close the sandbox's gate, start the call on another thread and wait
 * for the CLI to start before going on.
 */
#include <gtest/gtest.h>

#include <future>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/python_oracle.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/codex/codex_sandbox.h"
#include "net/cloud_access.h"
#include "support/runtime.h"
#include "understanding/understand.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// Builds one stdout line of the fake CLI. The text goes through the JSON writer, so its line
// breaks become \n escapes and the item stays on a single line.
std::string agent_message(const std::string& text) {
  return json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}}
      .dump();
}

class DescribeCommands : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so runtime_ and app_ exist by the time
  // dispatcher_ takes them.
  DescribeCommands() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    app_.deps->db = lib_.shared();
    app_.attach_naming();
    // Replaces the wait between polls: the length is noted in milliseconds and the coroutine
    // returns at once, so a poll of several seconds costs the test no time and can still be
    // checked.
    app_.deps->understand.pause =
        [this](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
      pauses_.push_back(wait.count());
      co_return;
    };
    // What most tests start from: one asset and one CLI answer. The thread line supplies the
    // session id th-1 that a stored describe carries; the agent message supplies its text.
    lib_.add_asset("a1");
    box_.fake_stdout({R"({"type":"thread.started","thread_id":"th-1"})",
                      agent_message("## 主体\n一只猫\n## 风格\n水彩")});
  }
  // Stops the runtime before any member goes. Left to the member order, app_ and dispatcher_ would
  // be destroyed first, while work on the runtime's threads could still use them.
  ~DescribeCommands() override { runtime_.shutdown(); }

  test::CallResult call(const std::string& name, json args) {
    return test::call(dispatcher_, name, std::move(args));
  }
  // Makes the call on its own thread so the test can act while the command is held. Keep the
  // future: one from std::async waits in its destructor, so dropping it would make the call
  // blocking again.
  std::future<test::CallResult> start(const std::string& name, json args) {
    return std::async(std::launch::async,
                      [this, name, args = std::move(args)] { return call(name, args); });
  }
  std::vector<test::TestApp::Event> events(const std::string& name) const {
    std::vector<test::TestApp::Event> out;
    for (const auto& e : app_.events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // The real account client on the fake backend, as setup registers it.
  test::CloudAccount& use_cloud(bool signed_in = true) {
    // The account goes into the deps first and naming is attached after it, the same order the
    // constructor keeps for the database. The returned reference lasts until the next use_cloud,
    // which replaces the account.
    cloud_.emplace(lib_.dir() / "cloud", signed_in);
    app_.deps->cloud = cloud_->access();
    app_.attach_naming();
    return *cloud_;
  }

  test::CodexSandbox box_;
  test::TestLibrary lib_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
  std::vector<long> pauses_;
  std::optional<test::CloudAccount> cloud_;
};

const std::string kUnderstandPath = test::CloudAccount::function_path("understand-proxy");

TEST_F(DescribeCommands, ADescribeStoresOneCaptionUnderTheProvidersLabel) {
  // Blanks and the line break around the instruction are cut before it is used: the payload and
  // the CLI's stdin below both hold just the four characters.
  auto first = call("codex_describe_asset", {{"assetId", "a1"}, {"instruction", "  看看构图 \n"}});
  ASSERT_TRUE(first.ok) << first.text;
  const std::string id = first.value();
  EXPECT_EQ(lib_.text("SELECT kind || '|' || provider || '|' || asset_id FROM analyses WHERE id='" +
                      id + "'"),
            "caption|codex|a1");
  const json payload = json::parse(lib_.text("SELECT payload FROM analyses WHERE id='" + id + "'"));
  EXPECT_EQ(payload["instruction"], "看看构图");
  EXPECT_EQ(payload["provider"], "codex");
  EXPECT_EQ(payload["session_id"], "th-1");
  EXPECT_EQ(box_.records().back()["stdin"], "看看构图");
  // Exactly one event, compared as a whole object, so an extra key in the payload fails the test
  // too.
  const auto changed = events("analyses://changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload, (json{{"asset_id", "a1"}, {"kind", "caption"}}));

  // Blanks only: the default instruction. A second describe is a second analysis.
  auto second = call("codex_describe_asset", {{"assetId", "a1"}, {"instruction", " \t "}});
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_NE(second.value(), first.value());
  EXPECT_EQ(box_.records().back()["stdin"], "请描述这张图片");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses WHERE asset_id='a1' AND kind='caption'"), 2);
}

TEST_F(DescribeCommands, OnlyAGeneratedAssetIsNamedFromItsTextsAfterADescribe) {
  lib_.add_asset("gen");
  // This row is what sets "gen" apart from "a1": an analysis of kind generation_meta that holds
  // the prompt the picture was made from.
  lib_.exec(
      "INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at) VALUES "
      "('m1', 'gen', 'generation_meta', '{\"prompt\":\"一只猫\"}', 'codex-cli', 1)");
  // An imported asset: the describe runs the CLI once and starts nothing after it.
  ASSERT_TRUE(call("codex_describe_asset", {{"assetId", "a1"}}).ok);
  ASSERT_EQ(box_.records().size(), 1u);
  // A generated one: its caption is followed by one naming run from its texts.
  ASSERT_TRUE(call("codex_describe_asset", {{"assetId", "gen"}}).ok);
  // The naming run comes after the describe has answered, so it has to be waited for. Three
  // records are due: the describe of a1, the describe of gen and the naming of gen.
  ASSERT_TRUE(test::eventually([&] { return box_.records().size() >= 3; }));
  const auto records = box_.records();
  EXPECT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1]["stdin"], "请描述这张图片");
  // The third run is told from a repeated describe by its stdin, which is not the default
  // instruction.
  EXPECT_NE(records[2]["stdin"], "请描述这张图片");
}

TEST_F(DescribeCommands, RefusalsBeforeTheModelIsAsked) {
  lib_.add_asset_row({.id = "gone-file", .store_path = "/nowhere/gone.png"});
  // Leaves an asset that exists but has no path, which is refused differently from an id that is
  // not in the library.
  lib_.exec("UPDATE assets SET store_path = NULL WHERE id = 'gone-file'");
  struct Case {
    json args;
    std::string want;
  };
  // Provider names are matched exactly. "Codex" is refused although "codex" is the label stored
  // for a describe that names no provider.
  const Case cases[] = {
      {{{"assetId", "a1"}, {"provider", "default"}}, "cloud: 未知理解 provider: default"},
      {{{"assetId", "a1"}, {"provider", "Codex"}}, "cloud: 未知理解 provider: Codex"},
      // No account registered: nobody is signed in.
      {{{"assetId", "a1"}, {"provider", "quorvelle-cloud"}},
       "cloud: 反推需要先登录 Quorvelle Cloud"},
      {{{"assetId", "nope"}}, "not found: nope"},
      {{{"assetId", "gone-file"}}, "media: asset gone-file has no store_path"},
  };
  for (const auto& c : cases) {
    auto r = call("codex_describe_asset", c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    EXPECT_EQ(r.value(), c.want) << c.args.dump();
  }
  // Checked once after the loop, so it covers the five refusals together: no CLI run and no row
  // from any of them.
  EXPECT_TRUE(box_.records().empty());
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses"), 0);
}

TEST_F(DescribeCommands, OneDescribeWithoutJobIdAtATimeAndCancelEndsIt) {
  // With the gate closed the fake CLI starts and then holds, which keeps the first describe in
  // progress for as long as the test needs it.
  box_.close_gate();
  auto running = start("codex_describe_asset", {{"assetId", "a1"}});
  ASSERT_TRUE(box_.wait_started(1));
  // A null jobId counts as none at all, so this call meets the running one and is refused. Without
  // the wait above, either call could have come first.
  auto refused = call("codex_describe_asset", {{"assetId", "a1"}, {"jobId", nullptr}});
  EXPECT_EQ(refused.value(), "codex: 反推任务正在执行");
  // Another key runs beside it; an unknown key cancels nothing.
  auto other = start("codex_describe_asset", {{"assetId", "a1"}, {"jobId", "j2"}});
  ASSERT_TRUE(box_.wait_started(2));
  auto unknown = call("cancel_codex_describe", {{"jobId", "nobody"}});
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.text, "null");

  // No jobId here means the describe that was started without one. The describe under j2 is not
  // touched and still waits at the gate.
  EXPECT_TRUE(call("cancel_codex_describe", json::object()).ok);
  const auto cancelled = running.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.value(), "codex: 已取消");
  // Zero covers both describes at this point: the cancelled one stored nothing and j2 has not got
  // its answer yet.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses"), 0);
  EXPECT_TRUE(events("analyses://changed").empty());
  // A second cancel of the same key is harmless.
  EXPECT_TRUE(call("cancel_codex_describe", {{"jobId", nullptr}}).ok);

  box_.open_gate();
  EXPECT_TRUE(other.get().ok);
  // The key is free again.
  auto again = call("codex_describe_asset", {{"assetId", "a1"}});
  EXPECT_TRUE(again.ok) << again.text;
  // The two rows are those of j2 and of the last call.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses"), 2);
}

TEST_F(DescribeCommands, CloudDescribeStoresTheCloudsAnswer) {
  auto& cloud = use_cloud();
  // Replies are given in order: the first answers the create request, the next two answer the
  // follow-ups, and the last of these carries the text.
  cloud.backend().script(
      kUnderstandPath,
      {{.body = json{{"status", "queued"}, {"job_id", "j-9"}}.dump()},
       {.body = json{{"status", "running"}}.dump()},
       {.body = json{{"status", "succeeded"}, {"text", "## 主体\n一座桥\n"}}.dump()}});
  lib_.add_asset_at("photo", test::write_photo(lib_.dir() / "photo.jpg", 2400, 1800, 4));
  auto r = call("codex_describe_asset",
                {{"assetId", "photo"}, {"provider", "quorvelle-cloud"}, {"instruction", "描述"}});
  ASSERT_TRUE(r.ok) << r.text;
  // Three requests with a single pause of 5000 ms: one of the two follow-ups goes out without
  // waiting first.
  EXPECT_EQ(pauses_, (std::vector<long>{5000}));
  const auto requests = cloud.backend().requests_to(kUnderstandPath);
  ASSERT_EQ(requests.size(), 3u);
  const json create = json::parse(requests[0].body);
  EXPECT_EQ(create["operation"], "caption");
  EXPECT_EQ(create["instruction"], "描述");
  EXPECT_EQ(create["image"]["mime"], "image/jpeg");
  EXPECT_FALSE(create["image"]["base64"].get<std::string>().empty());
  EXPECT_TRUE(box_.records().empty());

  // Read back by an independent reader: Python's sqlite3 and json.
  if (!test::have_python3()) GTEST_SKIP() << "python3 is not available";
  const std::string script = R"(
import json, sqlite3, sys
db = sqlite3.connect(sys.stdin.read().strip())
provider, payload = db.execute("SELECT provider, payload FROM analyses WHERE id = ?",
                               (sys.argv[1],)).fetchone()
p = json.loads(payload)
print(provider, p["provider"], p["instruction"], p["text"].strip(), p.get("session_id"),
      sep="|", end="")
)";
  const std::string id = r.value();
  // The id reaches the script through a line put in front of it that sets sys.argv; the library's
  // path comes on stdin.
  const std::string out = test::run_python3("import sys; sys.argv = ['x', '" + id + "']\n" + script,
                                            (lib_.root() / "library.db").string());
  // The closing None is Python's answer for a session_id that is absent or null: a cloud describe
  // has no CLI session. The script strips the text, so its trailing line break does not show here.
  EXPECT_EQ(out, "quorvelle-cloud|quorvelle-cloud|描述|## 主体\n一座桥|None");
}

TEST_F(DescribeCommands, SignedOutCloudDescribeSendsNothing) {
  // An account service is registered but has no user. The refusal has the same text as when no
  // service is registered, and it comes before any request is sent.
  auto& cloud = use_cloud(/*signed_in=*/false);
  auto r = call("codex_describe_asset", {{"assetId", "a1"}, {"provider", "quorvelle-cloud"}});
  EXPECT_EQ(r.value(), "cloud: 反推需要先登录 Quorvelle Cloud");
  EXPECT_TRUE(cloud.backend().requests().empty());
}

TEST_F(DescribeCommands, EachPromptGenerationStoresAPromptAndALink) {
  // Replaces the fixture's output with a lone message, so these runs report no thread id.
  box_.fake_stdout({agent_message("  watercolor cat, soft light  ")});
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto r = call("codex_generate_prompt_for_asset", {{"assetId", "a1"}, {"role", "desc"}});
    ASSERT_TRUE(r.ok) << r.text;
    ids.push_back(r.value());
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(box_.records().back()["stdin"],
            "为这张图片生成一段适合 AI 绘画的提示词（描述主体、风格、构图、光影）");
  // The body keeps the blanks around the model's text, unlike a describe's instruction, which is
  // trimmed. IFNULL is needed because joining a NULL title with || would make the whole result
  // NULL.
  EXPECT_EQ(lib_.text("SELECT IFNULL(title, 'NULL') || '|' || body || '|' || kind || '|' || "
                      "source_model FROM prompts WHERE id = '" +
                      ids[0] + "'"),
            "NULL|  watercolor cat, soft light  |generated|codex");
  // Two links for the same asset and role: a repeated generation adds a prompt and does not
  // replace the earlier one.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM asset_prompts WHERE asset_id='a1' AND role='desc'"),
            2);
  EXPECT_TRUE(app_.events().empty());
  // The role is required. Leaving it out is refused, and the count below stays at the two prompts
  // made before.
  auto missing = call("codex_generate_prompt_for_asset", {{"assetId", "a1"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM prompts"), 2);
}

}  // namespace
}  // namespace qv::commands
