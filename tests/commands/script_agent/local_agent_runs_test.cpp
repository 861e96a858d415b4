// Smart refinement runs through the dispatcher against the fake `node` first on PATH: the start's
// checks in their order, the first checkpoint the worker sees, the stored run, resumes (also two
// overlapping ones), the reads, and the refusals that store nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/build_paths.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "common/test_app.h"
#include "common/test_host.h"
#include "common/test_library.h"
#include "core/local_agents/script_agent/runs.h"
#include "core/visual_profile/seed.h"
#include "support/ids.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
namespace sa = core::local_agents::script_agent;
using nlohmann::json;

// Members are built in declaration order, and the order matters: the scratch directory comes
// before the paths and environment variables derived from it, and those are in place before the
// runtime and the dispatcher exist. Commands run through the dispatcher, so each test goes from
// JSON arguments to a stored row as the program does.
class LocalAgentRuns : public ::testing::Test {
 protected:
  // The database is set on the shared deps after registration, so the commands must look it up
  // when they are called. Asset A1 has a usable caption whose trailing space later shows up
  // unchanged in the worker's input; A2's caption is only blanks, which a start treats like having
  // none.
  LocalAgentRuns() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    app_.deps->db = lib_.shared();
    test::write_file(worker_ / "src/local/cli.ts", "");
    test::write_file(scratch_ / "apps/cloud/.env", "DEEPSEEK_API_KEY=x\n");
    lib_.add_asset_row({.id = "A1"});
    lib_.add_asset_row({.id = "A2"});
    test::visual::caption(lib_, "c1", "A1", R"({"text":"一只猫 "})", 100);
    test::visual::caption(lib_, "c2", "A2", R"({"text":"   "})", 100);
  }
  // Members are destroyed in reverse order, so the dispatcher and the app go before the runtime.
  // Shutting it down here first keeps its threads from running a command on objects already
  // destroyed.
  ~LocalAgentRuns() override { runtime_.shutdown(); }

  test::CallResult call(const std::string& name, json args) {
    return test::call(dispatcher_, name, std::move(args));
  }
  // A failure is recorded but does not stop the test; the caller then gets a null JSON value.
  json ok(const std::string& name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    return r.ok ? r.value() : json();
  }
  // Returns the error text, which must be a JSON string. If the command unexpectedly succeeds the
  // result is empty, so a comparison with the expected text fails as well.
  std::string refused(const std::string& name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << ": " << r.text;
    return r.ok ? std::string() : r.value().get<std::string>();
  }
  // Parses twice: the record holds the worker's stdin as a string, and that string is itself a
  // JSON document.
  json worker_stdin() const {
    return json::parse(
        json::parse(test::read_file(scratch_ / "record.json"))["stdin"].get<std::string>());
  }
  std::int64_t runs() { return lib_.count("SELECT COUNT(*) FROM local_agent_runs"); }

  test::ScratchDir scratch_;
  fs::path worker_ = scratch_ / "apps/agent-worker";
  std::string path_ = std::string(QV_SOURCE_DIR) + "/tests/fakes/node:" + std::getenv("PATH");
  // Takes the pointer of path_, so path_ has to be declared above it. The same holds for the
  // worker directory below.
  test::ScopedEnv path_env_{"PATH", path_.c_str()};
  test::ScopedEnv dir_env_{"QUORVELLE_AGENT_WORKER_DIR", worker_.c_str()};
  test::ScopedEnv record_env_{"FAKE_NODE_RECORD", (scratch_ / "record.json").c_str()};
  test::TestLibrary lib_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
};

// Follows one start from end to end: the shape of the answer, the bytes the worker received, the
// row in the store, and the read that returns it again.
TEST_F(LocalAgentRuns, StartSeedsTheFirstCheckpointAndStoresTheReply) {
  test::ScopedEnv out("FAKE_NODE_STDOUT", R"({"status":"awaiting_approval","phase":"plan","x":1})");
  auto run =
      ok("local_agent_start", {{"assetId", "A1"}, {"goal", "  更亮一些 "}, {"projectId", nullptr}});
  // The reply is the run in its field order.
  const auto latest =
      nlohmann::ordered_json::parse(call("local_agent_latest", {{"assetId", "A1"}}).text);
  // Plain json sorts its keys, which would hide the order of the reply's text; ordered_json keeps
  // it.
  std::vector<std::string> keys;
  for (const auto& [k, v] : latest.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "skill_id", "target_asset_id", "status", "phase",
                                            "checkpoint", "created_at", "updated_at"}));
  const std::string id = run["id"];
  // The prefix "local_" is six characters long, so everything from index 6 on must be a ULID.
  EXPECT_TRUE(id.starts_with("local_") && ids::is_ulid(id.substr(6))) << id;
  EXPECT_EQ(run["skill_id"], "smart-refinement");
  EXPECT_EQ(run["target_asset_id"], "A1");
  EXPECT_EQ(run["status"], "awaiting_approval");
  EXPECT_EQ(run["phase"], "plan");
  EXPECT_EQ(run["checkpoint"],
            json::parse(R"({"status":"awaiting_approval","phase":"plan","x":1})"));
  // Both times may fall on the same clock tick, so equal values are accepted.
  EXPECT_LE(run["created_at"].get<std::int64_t>(), run["updated_at"].get<std::int64_t>());

  // What the run script was given: compact, keys in byte order, goal trimmed, caption as stored.
  auto rec = json::parse(test::read_file(scratch_ / "record.json"));
  EXPECT_EQ(rec["argv"][1], "src/local/cli.ts");
  // Compared as raw text, not as parsed JSON, so a change in key order, spacing or defaults fails
  // here. Without a chosen profile the capsule is an explicit null, and the run id inside equals
  // the one returned to the caller.
  EXPECT_EQ(
      rec["stdin"].get<std::string>(),
      R"({"checkpoint":{"generateAttemptCount":0,"input":{"caption":"一只猫 ","goal":"更亮一些",)"
      R"("referenceAssetIds":[],"targetAssetId":"A1","visualProfileCapsule":null},)"
      R"("modelTurnCount":0,"phase":"parse_intent","records":[],"runId":")" +
          id + R"(","schemaVersion":1,"spentCredits":0,"status":"running"}})");
  // The worker sent status before phase; the stored text has its keys sorted, and the extra key x
  // is kept.
  EXPECT_EQ(lib_.text("SELECT checkpoint_json FROM local_agent_runs"),
            R"({"phase":"plan","status":"awaiting_approval","x":1})");
  EXPECT_EQ(ok("local_agent_latest", {{"assetId", "A1"}}), run);
  // An asset without runs is answered with null, not with an error.
  EXPECT_EQ(ok("local_agent_latest", {{"assetId", "A2"}}), nullptr);
}

// Each refusal is met with the earlier checks satisfied or deliberately broken, so the text shows
// which check spoke first. The row count at the end covers every refusal in the test, before and
// after the worker ran.
TEST_F(LocalAgentRuns, StartRefusalsInTheirOrderStoreNothing) {
  // The fake leaves this file behind when it starts, so its absence after the first loop proves
  // that these refusals came before any worker.
  test::ScopedEnv started("FAKE_NODE_STARTED", (scratch_ / "started").c_str());
  // The limit counts characters, not bytes: 4000 of these take 12,000 bytes in UTF-8 and still
  // pass, as the third case shows by reaching the asset check. One more makes 4001 and is refused.
  auto goal = test::visual::repeat("好", 4000);
  struct Case {
    json args;
    std::string text;
  } cases[] = {
      // The goal is checked before the asset.
      {{{"assetId", "nope"}, {"goal", "   "}}, "精修目标须为 1–4000 个字符"},
      {{{"assetId", "A1"}, {"goal", goal + "好"}}, "精修目标须为 1–4000 个字符"},
      {{{"assetId", "nope"}, {"goal", goal}}, "目标素材不存在"},
      {{{"assetId", "A2"}, {"goal", "亮"}}, "请先对这张图执行一次反推，再启动智能精修"},
      {{{"assetId", "A1"}, {"goal", "亮"}, {"visualProfileId", "missing"}}, "视觉设定不存在"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("local_agent_start", c.args), c.text) << c.args;
  EXPECT_FALSE(fs::exists(scratch_ / "started")) << "no worker ran";

  // Worker replies the run cannot take: nothing stored.
  struct Reply {
    // The array has neither field and gets the status text, so status is looked at before phase. A
    // status that is present but not a string counts as missing.
    const char* stdout_text;
    std::string text;
  } replies[] = {
      {R"({"status":1,"phase":"p"})", "Agent checkpoint 缺少 status"},
      {R"([1])", "Agent checkpoint 缺少 status"},
      {R"({"status":"s"})", "Agent checkpoint 缺少 phase"},
  };
  for (const auto& r : replies) {
    // Scoped to one pass of the loop, so each reply is in force for its own start only.
    test::ScopedEnv out("FAKE_NODE_STDOUT", r.stdout_text);
    EXPECT_EQ(refused("local_agent_start", {{"assetId", "A1"}, {"goal", goal}}), r.text);
  }
  // A reply the worker protocol takes whose compact form the store refuses: 1e9 is written back
  // as 1000000000.0.
  std::string big = R"({"status":"s","phase":"p","pad":[1e9)";
  // The reply comes to 160,038 bytes. Each 1e9 takes 3 characters here but 12 when written back,
  // so the 40,001 numbers and their commas alone grow to 520,012 bytes.
  for (int i = 0; i < 40000; ++i) big += ",1e9";
  big += "]}";
  ASSERT_LT(big.size(), 262144u);
  {
    // The reply goes through a file because Linux allows 128 KiB for a single environment string
    // handed to a new process, and this one is longer.
    test::write_file(scratch_ / "big.json", big);
    test::ScopedEnv out("FAKE_NODE_STDOUT_FILE", (scratch_ / "big.json").c_str());
    EXPECT_EQ(refused("local_agent_start", {{"assetId", "A1"}, {"goal", "亮"}}),
              "Agent checkpoint 超过本机预览上限");
  }
  EXPECT_EQ(runs(), 0);
}

// Covers what a resume passes on to the worker, what it overwrites in the row and what it leaves
// alone. The seeded times are tiny, so a refreshed time is easy to tell from a kept one.
TEST_F(LocalAgentRuns, ResumeSendsWhatWasGivenAndKeepsTheCreationTime) {
  lib_.exec(
      "INSERT INTO local_agent_runs (id, skill_id, target_asset_id, status, phase, "
      "checkpoint_json, created_at, updated_at) VALUES "
      "('local_R', 'smart-refinement', 'A1', 'awaiting_tool', 'gen', '{\"k\":1}', 50, 60), "
      "('local_B', 'smart-refinement', 'A1', 'x', 'y', 'not json', 40, 70), "
      "('local_L', 'legacy-skill', 'A1', 'x', 'y', '{}', 40, 900)");
  // Legacy runs are not the latest; the newest smart refinement run is.
  EXPECT_EQ(ok("local_agent_latest", {{"assetId", "A1"}})["id"], "local_B");
  // A stored checkpoint that does not parse is read as null and does not fail the read. local_B
  // wins with its updated_at of 70 against 60, although it was created earlier than local_R.
  EXPECT_EQ(ok("local_agent_latest", {{"assetId", "A1"}})["checkpoint"], nullptr);

  test::ScopedEnv out("FAKE_NODE_STDOUT", R"({"status":"done","phase":"end"})");
  // An argument that is null is left out of the worker's input just like one not given, while
  // approval false is a real answer and must be sent. An unreadable checkpoint is sent as null.
  struct Case {
    json args;
    json sent;
  } cases[] = {
      {{{"runId", "local_R"}}, {{"checkpoint", {{"k", 1}}}}},
      {{{"runId", "local_R"}, {"approval", false}, {"toolResult", nullptr}},
       {{"checkpoint", {{"k", 1}}}, {"approval", false}}},
      {{{"runId", "local_R"}, {"approval", nullptr}, {"toolResult", {{"ok", true}}}},
       {{"checkpoint", {{"k", 1}}}, {"toolResult", {{"ok", true}}}}},
      {{{"runId", "local_B"}, {"approval", true}}, {{"checkpoint", nullptr}, {"approval", true}}},
  };
  for (const auto& c : cases) {
    // Every resume replaces the checkpoint with the worker's reply, so both rows are set back
    // before each case; otherwise the second case would already send the first one's result.
    lib_.exec("UPDATE local_agent_runs SET checkpoint_json='{\"k\":1}' WHERE id='local_R'");
    lib_.exec("UPDATE local_agent_runs SET checkpoint_json='not json' WHERE id='local_B'");
    auto run = ok("local_agent_resume", c.args);
    EXPECT_EQ(worker_stdin(), c.sent) << c.args;
    EXPECT_EQ(run["status"], "done");
    EXPECT_EQ(run["created_at"], c.args["runId"] == "local_R" ? 50 : 40);
    EXPECT_GT(run["updated_at"].get<std::int64_t>(), 1700000000);
  }
  // Checks the column itself after three resumes of this run, not just the time given in the
  // answer.
  EXPECT_EQ(lib_.count("SELECT created_at FROM local_agent_runs WHERE id='local_R'"), 50);

  // The loop's workers left a record behind. It must go first, or the check below could not tell
  // whether a refused resume started one.
  fs::remove(scratch_ / "record.json");
  EXPECT_EQ(refused("local_agent_resume", {{"runId", "local_L"}}),
            "该旧版 Agent Run 已停止支持继续执行");
  // An unknown run has no text of its own; the database's error for a missing row reaches the
  // caller.
  EXPECT_EQ(refused("local_agent_resume", {{"runId", "local_none"}}), "db: Query returned no rows");
  EXPECT_FALSE(fs::exists(scratch_ / "record.json")) << "no worker ran";
}

// Two resumes start from the same checkpoint, and the one that stores second must notice that the
// row has changed. Which call wins is left open, since both workers are released at once.
TEST_F(LocalAgentRuns, OverlappingResumesStoreOnlyTheFirst) {
  lib_.exec(
      "INSERT INTO local_agent_runs (id, skill_id, target_asset_id, status, phase, "
      "checkpoint_json, created_at, updated_at) VALUES "
      "('local_R', 'smart-refinement', 'A1', 'awaiting_tool', 'gen', '{\"step\":1}', 50, 60)");
  test::ScopedEnv started("FAKE_NODE_STARTED", (scratch_ / "started").c_str());
  test::ScopedEnv gate("FAKE_NODE_GATE", (scratch_ / "gate").c_str());
  test::ScopedEnv out("FAKE_NODE_STDOUT", R"({"status":"running","phase":"p","step":2})");
  // The helper waits for the command's answer, so each call needs its own thread to be under way
  // at the same time.
  auto first = std::async(std::launch::async, [&] {
    return call("local_agent_resume", {{"runId", "local_R"}});
  });
  auto second = std::async(std::launch::async, [&] {
    return call("local_agent_resume", {{"runId", "local_R"}, {"approval", true}});
  });
  // Both workers have read the same stored checkpoint before either answers.
  auto lines = [&] {
    // The file is opened anew for each count. While it does not exist yet the stream yields
    // nothing and the count is 0.
    std::ifstream f(scratch_ / "started");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    return std::count(s.begin(), s.end(), '\n');
  };
  // Gives the workers at least 60 seconds to start (30,000 turns of 2 ms), and leaves the loop as
  // soon as both have.
  for (int i = 0; i < 30000 && lines() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(lines(), 2);
  // Creating this file lets both waiting workers send their reply.
  test::write_file(scratch_ / "gate", "");
  auto a = first.get();
  auto b = second.get();
  // Exactly one must succeed: two successes would mean a lost update, two failures that neither
  // was stored.
  EXPECT_NE(a.ok, b.ok) << a.text << " / " << b.text;
  const auto& loser = a.ok ? b : a;
  EXPECT_EQ(loser.value(), "Agent Run 已被其他操作更新，请刷新后重试");
  EXPECT_EQ(lib_.text("SELECT checkpoint_json FROM local_agent_runs WHERE id='local_R'"),
            R"({"phase":"p","status":"running","step":2})");
}

// The path is compared character by character. Case, backslashes and a doubled slash are not
// evened out, and a path that matches nothing, the empty one included, gives null.
TEST_F(LocalAgentRuns, FindAssetIdIsExactText) {
  EXPECT_EQ(ok("local_agent_find_asset_id", {{"storePath", "/lib/images/A1.png"}}), "A1");
  for (const char* other : {"/lib/images/a1.png", "/LIB/images/A1.png", "\\lib\\images\\A1.png",
                            "/lib//images/A1.png", ""}) {
    EXPECT_EQ(ok("local_agent_find_asset_id", {{"storePath", other}}), nullptr) << other;
  }
}

// The capsule of a chosen profile goes into the first checkpoint as its JSON form.
TEST(LocalAgentStart, ChosenProfileCapsuleInTheFirstCheckpoint) {
  // Calls the preparation step directly with hand-made deps, so no dispatcher or worker takes part
  // and the prepared input can be inspected.
  test::TestLibrary lib;
  lib.add_asset_row({.id = "A1"});
  test::visual::caption(lib, "c1", "A1", R"({"text":"猫"})");
  core::visual_profile::VisualProfileCapsule capsule;
  capsule.profile_id = "vp1";
  sa::StartDeps deps;
  std::vector<std::string> asked;
  deps.load_capsule =
      [&](const std::string& id) -> Result<core::visual_profile::VisualProfileCapsule> {
    asked.push_back(id);
    if (id != "vp1") return fail(AppError::other("只有已确认的视觉设定可以用于生成"));
    return capsule;
  };
  // A fixed id makes the run id predictable.
  deps.new_ulid = [] { return std::string("01J0000000000000000000000Z"); };
  auto prepared = sa::prepare_local_agent_start(
      lib.db(), deps, {.asset_id = "A1", .goal = "亮", .visual_profile_id = "vp1"});
  ASSERT_TRUE(prepared) << format_app_error(prepared.error());
  EXPECT_EQ(prepared->run_id, "local_01J0000000000000000000000Z");
  // The expected capsule goes through text and is parsed again, so both sides are compared as
  // values and key order does not matter.
  EXPECT_EQ(prepared->worker_input["checkpoint"]["input"]["visualProfileCapsule"],
            json::parse(core::visual_profile::capsule_json(capsule).dump()));
  auto draft = sa::prepare_local_agent_start(
      lib.db(), deps, {.asset_id = "A1", .goal = "亮", .visual_profile_id = "vp2"});
  ASSERT_FALSE(draft);
  EXPECT_EQ(format_app_error(draft.error()), "只有已确认的视觉设定可以用于生成");
  // The loader was asked once per start with the id as given, and its error for vp2 came out
  // unchanged.
  EXPECT_EQ(asked, (std::vector<std::string>{"vp1", "vp2"}));
}

// The release host refuses every gated command of the script agent and of Agent Z/G with its
// feature's text before looking at anything: no worker, no CLI, nothing written.
TEST(LocalAgentReleaseHost, GatesEveryCommand) {
  test::ScratchDir dir;
  auto bin = dir / "bin";
  // $0 is the script's own path, so running it leaves node.ran next to it. The claude script works
  // the same way, and the checks at the end look for both files.
  test::write_file(bin / "node", "#!/bin/sh\ntouch \"$0.ran\"\n");
  test::write_file(bin / "claude", "#!/bin/sh\ntouch \"$0.ran\"\n");
  fs::permissions(bin / "node", fs::perms::owner_all);
  fs::permissions(bin / "claude", fs::perms::owner_all);
  // The worker's files are present, so a missing set-up cannot be the reason for a refusal.
  test::write_file(dir / "apps/agent-worker/src/local/cli.ts", "");
  test::write_file(dir / "apps/cloud/.env", "");
  test::TestHost host(dir.path(),
                      {{"PATH", bin.string() + ":" + std::getenv("PATH")},
                       {"QUORVELLE_AGENT_WORKER_DIR", (dir / "apps/agent-worker").string()},
                       {"QUORVELLE_AGENT_Z_CLI", (bin / "claude").string()},
                       {"QUORVELLE_AGENT_Z_CWD", (dir / "ws").string()}});
  // The body is a JSON string, so the expected text includes its quotes. The cases below hold
  // references to these two strings, which must outlive them.
  const std::string script = "\"本机 Agent 预览仅在开发构建中开放\"";
  const std::string agent_z = "\"Agent Z 仅在开发构建中开放\"";
  struct Case {
    const char* name;
    json args;
    const std::string& text;
  } cases[] = {
      {"local_agent_health", json::object(), script},
      {"local_agent_compile_prompt",
       {{"input", {{"originalPrompt", "猫"}, {"references", json::array()}}}},
       script},
      {"local_agent_start", {{"assetId", "A1"}, {"goal", "亮"}}, script},
      {"local_agent_resume", {{"runId", "local_R"}}, script},
      {"local_agent_latest", {{"assetId", "A1"}}, script},
      {"local_agent_find_asset_id", {{"storePath", "/x.png"}}, script},
      {"agent_z_health", json::object(), agent_z},
      {"agent_z_send", {{"text", "hi"}, {"images", json::array()}}, agent_z},
      {"agent_z_send", {{"text", "hi"}, {"images", json::array()}, {"engine", "g"}}, agent_z},
  };
  for (const auto& c : cases) {
    auto call = host.start_invoke(c.name, c.args);
    auto [status, body] = test::TestHost::answer_of(call);
    EXPECT_EQ(status, 400) << c.name;
    EXPECT_EQ(body, c.text) << c.name;
  }
  EXPECT_FALSE(fs::exists(bin / "node.ran"));
  EXPECT_FALSE(fs::exists(bin / "claude.ran"));
  EXPECT_FALSE(fs::exists(dir / "ws"));
}

}  // namespace
}  // namespace qv::commands
