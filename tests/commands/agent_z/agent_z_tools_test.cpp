// The answering side of the Agent Z bridge: the rpc folder's requests taken once and answered
// whole, the written bridge under Debian's real node getting those answers, and the two tools run
// through the program's generation (a scripted engine) and the cloud's understanding (the fake
// backend).
#include "generation/agent_z_tools.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/command_deps.h"
#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "core/local_agents/agent_z/caption_dimension.h"
#include "core/local_agents/agent_z/rpc.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/generation_provider/fake_provider.h"
#include "lib/settings.h"
#include "support/files.h"
#include "support/runtime.h"
#include "understanding/caption_tool.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
namespace az = core::local_agents::agent_z;
using nlohmann::json;
using std::chrono::system_clock;

// Puts a millisecond count on the system clock, so that the digits leading a call id and the `now`
// handed to the folder scan are compared in one unit.
system_clock::time_point at_ms(std::int64_t ms) {
  return system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(AgentZRpc, CallIdsAndRequestsTakenFromTheFolder) {
  EXPECT_EQ(az::agent_z_call_time("1734300000123-a1f"), at_ms(1734300000123));
  // One fault per entry: nothing at all, no time, no dash, nothing after the dash, a letter among
  // the digits, capitals in the suffix, and a suffix of seven characters where the three of `a1f`
  // pass.
  for (const char* bad : {"", "-abc", "1734300000123", "1734300000123-", "17343x-ab",
                          "1734300000123-ABC", "1734300000123-1234567"}) {
    EXPECT_FALSE(az::agent_z_call_time(bad)) << bad;
  }

  test::ScratchDir dir;
  const fs::path rpc = dir / "rpc";
  // A fixed clock, with every call id below built from it, so each request's age is exact: `fresh`
  // is 1734300699000-a, made one second before the scan.
  const std::int64_t now = 1734300700000;
  auto request = [&](const std::string& id, const std::string& body) {
    test::write_file(rpc / (id + ".req.json"), body);
  };
  auto ask = [](const std::string& id, const std::string& tool) {
    return json{{"id", id}, {"tool", tool}, {"args", {{"prompt", "海"}}}}.dump();
  };
  const std::string fresh = std::to_string(now - 1000) + "-a";
  const std::string answered = std::to_string(now - 900) + "-b";
  const std::string writing = std::to_string(now - 800) + "-c";
  // These three ages show that the wait depends on the tool. At 331 s an understanding is given
  // up, while a generation of 600 s is still taken. A request whose tool cannot be read is removed
  // at 661 s.
  const std::string old_understand = std::to_string(now - 331'000) + "-d";
  const std::string old_generate = std::to_string(now - 600'000) + "-e";
  const std::string stale_unreadable = std::to_string(now - 661'000) + "-f";
  const std::string no_args = std::to_string(now - 700) + "-1";
  request(fresh, ask(fresh, "dreamina_generate"));
  request(answered, ask(answered, "understand_asset"));
  // The response beside the request is what marks it as answered, so the scan must not hand it out
  // a second time although the request file is still there.
  test::write_file(rpc / (answered + ".resp.json"), R"({"ok":true,"result":1})");
  // The text stops inside the tool's name and does not parse. Only its age of 0.8 s separates it
  // from the unreadable request that is removed.
  request(writing, R"({"id":")" + writing + R"(","tool":"dream)");
  request(old_understand, ask(old_understand, "understand_asset"));
  request(old_generate, ask(old_generate, "dreamina_generate"));
  request(stale_unreadable, "{");
  // The body is well formed and repeats the name, so the name alone, which carries no time, is
  // what gets this file removed.
  request("notes", ask("notes", "dreamina_generate"));
  // The request has no `args` key. It is still taken, and its arguments read as an empty object
  // rather than null.
  request(no_args, R"({"id":")" + no_args + R"(","tool":"understand_asset"})");
  test::write_file(rpc / "other.txt", "x");

  const auto taken = az::take_agent_z_requests(rpc, at_ms(now));
  // Must be an ASSERT, since the lines below index the list. By name the order is 1734300100000-e,
  // 1734300699000-a, 1734300699300-1, which differs from the order in which the files were written
  // above.
  ASSERT_EQ(taken.size(), 3u);
  // In name order, which is the order they were made in.
  EXPECT_EQ(taken[0].id, old_generate);
  EXPECT_EQ(taken[1].id, fresh);
  EXPECT_EQ(taken[1].tool, "dreamina_generate");
  EXPECT_EQ(taken[1].args, (json{{"prompt", "海"}}));
  EXPECT_EQ(taken[2].id, no_args);
  EXPECT_EQ(taken[2].args, json::object());
  // Past its wait, or of a form no bridge writes: removed. Still being written, or answered and
  // not yet consumed: left.
  for (const auto& gone : {old_understand, stale_unreadable, std::string("notes")}) {
    EXPECT_FALSE(fs::exists(rpc / (gone + ".req.json"))) << gone;
  }
  // `fresh` was taken and its file is still here: taking a request does not remove it, answering
  // does, as the next test shows.
  for (const auto& kept : {writing, answered, fresh}) {
    EXPECT_TRUE(fs::exists(rpc / (kept + ".req.json"))) << kept;
  }
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(az::take_agent_z_requests(dir / "missing", at_ms(now)).empty());
}

// Tools whose answers the test scripts; a gate holds the generation until the test opens it.
class ScriptedTools : public az::AgentZTools {
 public:
  boost::asio::awaitable<Result<json>> dreamina_generate(json args) override {
    // Recorded before the throw below, so a call that ends in an exception is counted too.
    generate_args.push_back(args);
    // Thrown inside the coroutine, so it reaches whoever awaits the result and not the line that
    // makes the call.
    if (args.value("prompt", "") == "throw") throw std::runtime_error("boom");
    co_return json{{"assetIds", json::array({"a1"})}};
  }
  boost::asio::awaitable<Result<json>> understand_asset(json args) override {
    understand_args.push_back(args);
    co_return fail(AppError::cloud("反推需要先登录 Quorvelle Cloud"));
  }
  std::vector<json> generate_args, understand_args;
};

TEST(AgentZRpc, AnswersAreWrittenWholeAndTheRequestGoes) {
  test::ScratchDir dir;
  const fs::path rpc = dir / "rpc";
  Runtime rt(1, 1);
  ScriptedTools tools;
  // Lays down a request file and answers that request directly, without the folder scan. Every
  // answer passes the same two checks, so failures too must remove the request and leave no
  // temporary file behind. The file is written first because `args` is moved into the call
  // afterwards.
  auto answer = [&](const std::string& id, const std::string& tool, json args) {
    test::write_file(rpc / (id + ".req.json"),
                     json{{"id", id}, {"tool", tool}, {"args", args}}.dump());
    test::run_task(rt, az::answer_agent_z_request(tools, files::real_file_env(), rpc,
                                                  {id, tool, std::move(args)}));
    EXPECT_FALSE(fs::exists(rpc / (id + ".req.json"))) << id;
    EXPECT_FALSE(fs::exists(rpc / (id + ".resp.tmp"))) << id;
    return test::read_file(rpc / (id + ".resp.json"));
  };
  // The answers are compared as text, so key order counts: `ok` comes before `error`, where a
  // default nlohmann object would sort them the other way round.
  EXPECT_EQ(answer("1-a", "dreamina_generate", {{"prompt", "海"}}),
            R"({"ok":true,"result":{"assetIds":["a1"]}})");
  // An error the tool returns keeps its kind as a prefix, here `cloud: `. The exception in the
  // next case has no kind, and its bare message becomes the answer.
  EXPECT_EQ(answer("2-b", "understand_asset", {{"image_path", "/x.png"}}),
            R"({"ok":false,"error":"cloud: 反推需要先登录 Quorvelle Cloud"})");
  EXPECT_EQ(answer("3-c", "dreamina_generate", {{"prompt", "throw"}}),
            R"({"ok":false,"error":"boom"})");
  // A tool name nobody serves still gets a written answer, so the asking side is not left waiting
  // for one.
  EXPECT_EQ(answer("4-d", "bogus", json::object()), R"({"ok":false,"error":"未知工具：bogus"})");
  // Two generations are the good one and the throwing one. The unknown tool reached neither
  // method.
  EXPECT_EQ(tools.generate_args.size(), 2u);
  EXPECT_EQ(tools.understand_args, (std::vector<json>{{{"image_path", "/x.png"}}}));
  // Stops the threads while `tools` is still alive; it was declared after the runtime and would be
  // destroyed before it.
  rt.shutdown();
}

// The program's tools over a library, a scripted Dreamina engine and the fake cloud.
class AgentZTools : public ::testing::Test {
 protected:
  // Starts with no cloud access, so a test that needs an answer from the cloud sets its own.
  // Settings live in the test's folder and begin at the defaults.
  AgentZTools() {
    app_.deps->db = lib_.shared();
    app_.deps->cloud = nullptr;
    app_.deps->settings =
        std::make_shared<lib::SettingsState>(lib_.dir() / "settings.json", lib::default_settings());
    // Returns at once, so whatever waits through this hook costs the test no time.
    app_.deps->understand.pause = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
      co_return;
    };
  }
  // The event callback uses `mu_` and `emitted_`, which are destroyed before `runtime_` because
  // they are declared after it. The threads therefore have to stop here, before any member goes.
  ~AgentZTools() override { runtime_.shutdown(); }

  // Engines and cloud access are read from the deps when this is called, so a test must replace
  // them first. The event callback holds `this`, so the returned tools must not outlive the
  // fixture.
  std::unique_ptr<az::AgentZTools> tools() {
    return generation::make_agent_z_tools(
        {.runtime = &runtime_,
         .engines = app_.deps->engines,
         .dreamina_model_version =
             [settings = app_.deps->settings] {
               // A snapshot is taken at each call, so a settings change made after the tools were
               // built is still seen.
               return lib::settings_snapshot(*settings).dreamina_model_version;
             },
         .dreamina_lock = AsyncSemaphore::create(1),
         .db = lib_.shared(),
         .paths = std::make_shared<core::assets::LibraryPaths>(lib_.paths()),
         .understand =
             understanding::cloud_caption_understanding(app_.deps->cloud, app_.deps->understand),
         .emit =
             [this](std::string_view event, json payload) {
               // The event can arrive on a runtime thread while the test's own thread reads the
               // list, so both sides take the lock.
               std::lock_guard lock(mu_);
               emitted_.emplace_back(std::string(event), std::move(payload));
             }});
  }
  // Runs the coroutine to its end before returning, so the checks that follow see its result.
  Result<json> generate(az::AgentZTools& t, json args) {
    return test::run_task(runtime_, t.dreamina_generate(std::move(args)));
  }
  Result<json> understand(az::AgentZTools& t, json args) {
    return test::run_task(runtime_, t.understand_asset(std::move(args)));
  }
  // A library picture that decodes; yields its stored path.
  std::string add_picture(const std::string& id) {
    const auto file = lib_.dir() / (id + ".jpg");
    lib_.add_asset_at(id, test::write_photo(file, 64, 48, 4));
    return file.string();
  }
  // A success is turned into text as well, so a call that should have failed shows its value in
  // the mismatch instead of reading an error that is not there.
  static std::string error(const Result<json>& r) {
    return r ? "ok: " + r->dump() : format_app_error(r.error());
  }

  test::TestLibrary lib_;
  Runtime runtime_{3, 4};
  test::TestApp app_;
  std::shared_ptr<test::RecordingHost> host_ = std::make_shared<test::RecordingHost>();
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> emitted_;
};

TEST_F(AgentZTools, ArgumentsAreCheckedBeforeAnythingRuns) {
  auto t = tools();
  // One more than the ten reference pictures allowed.
  const json eleven = json::array({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"});
  // Blank and wrongly typed are told apart: a prompt of only white space counts as empty, while
  // the number 3 gets the type message. For `images`, a bare string and an array holding a number
  // get the same message.
  const std::pair<json, std::string> generate_cases[] = {
      {json::object(), "prompt 不能为空"},
      {{{"prompt", " \n"}}, "prompt 不能为空"},
      {{{"prompt", 3}}, "prompt 必须是字符串"},
      {{{"prompt", "海"}, {"images", "a.png"}}, "images 必须是字符串数组"},
      {{{"prompt", "海"}, {"images", {1}}}, "images 必须是字符串数组"},
      {{{"prompt", "海"}, {"images", eleven}}, "参考图最多 10 张"},
      {{{"prompt", "海"}, {"ratio", 16}}, "ratio 必须是字符串"},
  };
  for (const auto& [args, want] : generate_cases) {
    EXPECT_EQ(error(generate(*t, args)), want) << args.dump();
  }
  const std::string stored = add_picture("a1");
  // The overlong prompt (4001 characters against 4000) comes with a picture that is in the
  // library, so only its length can be refused. The last case passes all argument checks and fails
  // at the missing account service.
  const std::pair<json, std::string> understand_cases[] = {
      {json::object(), "image_path 不能为空"},
      {{{"image_path", stored}, {"prompt", std::string(4001, 'x')}},
       "自定义反推指令不能超过 4000 字符"},
      {{{"image_path", "/elsewhere/x.png"}}, "素材库中没有这张图片：/elsewhere/x.png"},
      // No account service: the cloud cannot be asked.
      {{{"image_path", stored}}, "cloud: 账号服务尚未初始化"},
  };
  for (const auto& [args, want] : understand_cases) {
    EXPECT_EQ(error(understand(*t, args)), want) << args.dump().substr(0, 80);
  }
  // None of the refused calls may leave a queued task or an analysis behind.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM task_queue"), 0);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses"), 0);
}

TEST_F(AgentZTools, AGenerationEndsWithItsPicturesInTheLibrary) {
  test::FakeProviderScript script;
  script.id = "jimeng";
  script.capabilities = test::kCliEngineCapabilities;
  core::generation::GenerationOutput out;
  // A real PNG outside the library's own records, standing for what the engine fetched. The run
  // has to bring it in as an asset with a stored file.
  out.files = {test::write_photo(lib_.dir() / "dl" / "a.png", 32, 32, 3, test::ImageFormat::Png)};
  script.result = out;
  auto engines = std::make_shared<test::ScriptedEngines>(script);
  // Set before `tools()`, which copies the pointer.
  app_.deps->engines = engines;
  auto t = tools();

  auto r = generate(*t, {{"prompt", "海边的灯塔"}, {"ratio", "16:9"}});
  ASSERT_TRUE(r) << error(r);
  ASSERT_EQ((*r)["assets"].size(), 1u);
  const json asset = (*r)["assets"][0];
  // Ties the reply to the database row: same id, same stored path, and the engine's id as the
  // source.
  EXPECT_EQ(
      lib_.text("SELECT id||'|'||store_path||'|'||source FROM assets"),
      asset["id"].get<std::string>() + "|" + asset["store_path"].get<std::string>() + "|jimeng");
  EXPECT_TRUE(fs::is_regular_file(asset["store_path"].get<std::string>()));
  EXPECT_EQ(engines->probe->runs.load(), 1);
  {
    std::lock_guard lock(engines->probe->mu);
    // The request is empty until the engine has run, so this must stop the test before the lines
    // below read through it.
    ASSERT_TRUE(engines->probe->request);
    EXPECT_EQ(engines->probe->request->prompt, "海边的灯塔");
    EXPECT_EQ(engines->probe->request->ratio, "16:9");
  }
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM task_queue"), 0) << "no job, no canvas";
  {
    std::lock_guard lock(mu_);
    // One event for the whole run, sent for the library and not for a canvas.
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(emitted_[0].first, "library://assets-changed");
  }
}

TEST_F(AgentZTools, AnUnderstandingIsAppendedAsOneMoreSection) {
  test::CloudAccount cloud(lib_.dir() / "cloud");
  app_.deps->cloud = cloud.access();
  const std::string path = test::CloudAccount::function_path("understand-proxy");
  // Each understanding uses up two replies on the same path, first `queued` and then `succeeded`.
  // The first one therefore makes requests 0 and 1, and the second starts at request 2, which is
  // why the checks below read those indexes.
  auto succeed = [&](const std::string& text) {
    cloud.backend().script(path, {{.body = json{{"status", "queued"}, {"job_id", "j"}}.dump()},
                                  {.body = json{{"status", "succeeded"}, {"text", text}}.dump()}});
  };
  const std::string first = add_picture("a1");
  // A caption from another provider, with one section already in it. The new answer has to join it
  // without changing that section or its id.
  lib_.exec(
      "INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at) VALUES ('c1', "
      "'a1', 'caption', '{\"sections\":[{\"title\":\"主体\",\"body\":\"一只猫\",\"id\":\"s1\"}],"
      "\"text\":\"- **主体**：一只猫\"}', 'codex', 1)");
  auto t = tools();

  succeed("猫在窗台上晒太阳");
  auto r = understand(*t, {{"image_path", first}, {"prompt", " 着重描述动作 "}});
  ASSERT_TRUE(r) << error(r);
  const json sent = json::parse(cloud.backend().requests_to(path).at(0).body);
  // The spaces around the prompt are trimmed before it is sent.
  EXPECT_EQ(sent["instruction"], "着重描述动作");
  // Still one row: the existing caption is extended, not joined by a second one.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses"), 1);
  const json sections = json::parse(lib_.text("SELECT payload FROM analyses"))["sections"];
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0], (json{{"title", "主体"}, {"body", "一只猫"}, {"id", "s1"}}));
  // The title is made by the run, so only its prefix is fixed. The title read back here is then
  // used to check the reply, which must name the section that was really stored.
  const std::string title = sections[1]["title"];
  EXPECT_TRUE(title.starts_with("agentz-")) << title;
  EXPECT_EQ(sections[1]["body"], "猫在窗台上晒太阳");
  EXPECT_EQ(r->get<std::string>(), "已追加为维度「" + title + "」：\n猫在窗台上晒太阳");
  {
    std::lock_guard lock(mu_);
    // Counted before the second understanding below, so the one event belongs to the first.
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(emitted_[0].first, "analyses://changed");
    EXPECT_EQ(emitted_[0].second, (json{{"asset_id", "a1"}, {"kind", "caption"}}));
  }

  // A picture without a caption gets one holding only the answer, with the default instruction.
  const std::string other = add_picture("a2");
  succeed("一座桥");
  auto second = understand(*t, {{"image_path", other}});
  ASSERT_TRUE(second) << error(second);
  EXPECT_EQ(json::parse(cloud.backend().requests_to(path).at(2).body)["instruction"],
            "请描述这张图片");
  // Selected by asset, since the first picture's caption is in the same table.
  const json made =
      json::parse(lib_.text("SELECT payload FROM analyses WHERE asset_id='a2' AND kind='caption'"));
  ASSERT_EQ(made["sections"].size(), 1u);
  EXPECT_EQ(made["sections"][0]["body"], "一座桥");
  EXPECT_EQ(made["provider"], "quorvelle-cloud");
}

}  // namespace
}  // namespace qv::commands
