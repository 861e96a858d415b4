// Local image tasks of agent runs against the fake backend, with a scripted engine standing in
// for the CLIs (the real engines over the fake CLIs are driven through the command).
#include "core/agent_runs/local_task.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "common/digest.h"
#include "common/pictures.h"
#include "common/providers.h"
#include "core/agent_runs/agent_run_cloud.h"

namespace qv::core::agent_runs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::agent_reply;
using test::kProviders;
using test::text_of;

// The arguments of one engine call, copied so that a test can check them after the coroutine has
// ended.
struct EngineCall {
  std::string provider;
  std::string prompt;
  std::vector<std::string> references;
  std::optional<std::string> ratio;
};

// Sets up run r1 with two reference pictures and replaces the engine with a lambda that the fields
// below steer. A test changes those fields, scripts the service's replies, calls execute(), then
// looks at calls, actions(), the uploads and the cache folder.
class LocalTask : public AgentRunCloud {
 protected:
  void SetUp() override {
    lib.add_asset("ref1");
    lib.add_asset("ref2");
    // The order of reference_asset_ids matters: a step id "ref-N" counts from 1 into this list, so
    // "ref-2" is ref2.
    test::insert_run(lib, {.status = "awaiting_local_task",
                           .reference_asset_ids = R"(["ref1","ref2"])",
                           .project_id = std::nullopt,
                           .thread_id = std::nullopt,
                           .launch_id = std::nullopt});
  }

  json task(json changes = json::object()) {
    json t = {{"callId", "call-1"},
              {"provider", "codex"},
              {"prompt", "  make it blue "},
              {"ratio", "3:4"},
              {"inputs", json::array({{{"role", "input"}, {"stepId", "ref-2"}}})}};
    // The merge is shallow. A change to inputs replaces the whole array, and a null value stays in
    // the object as null instead of removing the key.
    t.update(changes);
    return t;
  }
  // A get reply that carries the task. The status can be changed separately, to show that a task
  // on a run in another state is left alone.
  test::ScriptedReply pending(const json& t, std::string status = "awaiting_local_task") {
    json run = test::AgentRunObject(status).json();
    run["pendingLocalTask"] = t;
    return agent_reply(run);
  }
  test::ScriptedReply settled() { return test::AgentRunObject("running").reply(); }
  // get, prepare, complete, get.
  std::vector<test::ScriptedReply> delivered(const json& t) {
    // The order must match the requests of a successful run. The upload goes to the URL given in
    // the prepare reply and is not itself an action, so it takes no entry here.
    return {pending(t), agent_reply({{"uploadUrl", account.backend().upload_url("lt")}}),
            agent_reply({}), settled()};
  }

  // Built anew for each execute(), so the current limit is picked up, while the dreamina lock and
  // the task locks belong to the fixture. Two concurrent calls therefore meet at the same locks.
  LocalTaskPeers peers() {
    LocalTaskPeers p{
        .cloud = *cloud,
        .engine = [this](std::string provider, std::string prompt, std::vector<std::string> refs,
                         std::optional<std::string> ratio)
            -> boost::asio::awaitable<Result<LocalEngineOutput>> {
          // Recorded before the gate, so a test can see that the engine has been entered while it
          // is still held there.
          calls.push_back({provider, prompt, refs, ratio});
          // Polls with a short timer instead of blocking, which leaves the executor free for other
          // work, such as the timeout, while the gate is closed.
          while (!gate_open) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(5));
            co_await t.async_wait(boost::asio::use_awaitable);
          }
          // Sleeps far longer than the limit a test sets, so the call can end in time only if the
          // caller's time limit cuts the wait short.
          if (hang) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                        std::chrono::hours(1));
            co_await t.async_wait(boost::asio::use_awaitable);
          }
          if (failure) co_return fail(*failure);
          // The call is already counted, so the first folder is engine-1. It is handed over as
          // temp_dir, and the caller has to delete it.
          const fs::path out = dir / ("engine-" + std::to_string(calls.size()));
          fs::create_directories(out);
          LocalEngineOutput o{.files = {}, .temp_dir = out};
          for (std::size_t i = 0; i < outputs.size(); ++i) {
            const auto f = out / ("out" + std::to_string(i) + ".png");
            test::write_file(f, outputs[i]);
            o.files.push_back(f);
          }
          co_return o;
        },
        .library_root = lib.root(),
        .dreamina_lock = dreamina_lock,
        .task_locks = &task_locks,
        .providers = test::shared_providers()};
    // One value serves both providers, so a test can shorten the limit without caring which engine
    // it uses.
    p.codex_limit = p.dreamina_limit = limit;
    return p;
  }
  Result<CloudAgentRunRecord> execute() {
    // Blocks until the coroutine is done. Tests that need two calls at once, or a call that waits,
    // start it on another thread with std::async.
    return run(execute_agent_local_task(lib.db(), peers(), "r1"));
  }
  std::string error_of(const Result<CloudAgentRunRecord>& r) {
    return r ? "<ok>" : text_of(r.error());
  }
  std::vector<std::string> action_names() {
    std::vector<std::string> out;
    for (const auto& a : actions()) out.push_back(a["action"]);
    return out;
  }
  fs::path cache_dir() { return lib.root() / "agent-local-results"; }

  std::vector<EngineCall> calls;
  // One small valid PNG by default. A test changes the list to make the engine return no picture,
  // too many, or bytes that are no picture.
  std::vector<std::string> outputs{test::photo_bytes(32, 32, 1, test::ImageFormat::Png)};
  std::optional<AppError> failure;
  bool hang = false;
  // Atomic because the test thread opens it while the engine's loop reads it on the thread that
  // runs the call.
  std::atomic<bool> gate_open{true};
  std::chrono::seconds limit{1200};
  // A single permit, so a test that holds it stops a jimeng task before its engine starts.
  std::shared_ptr<AsyncSemaphore> dreamina_lock = AsyncSemaphore::create(1);
  KeyedAsyncLocks task_locks;
};

TEST_F(LocalTask, MakesUploadsAndCompletesOnePicture) {
  script(delivered(task()));
  auto r = execute();
  ASSERT_TRUE(r) << error_of(r);
  // The record comes from the last get, which reports running, and not from the first reply, which
  // still said awaiting_local_task.
  EXPECT_EQ(r->status, "running");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].provider, "codex");
  // For codex the instruction is wrapped in a fixed preamble with the ratio on its own line. The
  // approved prompt is added unchanged, with its outer spaces.
  EXPECT_EQ(calls[0].prompt,
            "$imagegen\n"
            "请使用图像生成能力严格执行下面的已批准图像编辑步骤。只生成并返回一张图片。\n"
            "参考图片按本次命令的附图顺序对应步骤输入；不要带入指令未要求的参考图内容。\n"
            "输出画幅比例必须为 3:4。\n"
            "\n"
            "已批准的步骤指令：\n"
            "  make it blue ");
  // The run has two references, but the task asks for "ref-2" alone, so just the file of ref2
  // reaches the engine.
  EXPECT_EQ(calls[0].references, std::vector<std::string>{lib.store_path("ref2").string()});
  EXPECT_EQ(calls[0].ratio, "3:4");
  const auto sent = actions();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], (json{{"action", "local_task_prepare"},
                           {"callId", "call-1"},
                           {"mime", "image/png"},
                           {"runId", "r1"}}));
  // Size and hash describe the exact bytes the engine wrote. They must agree with the upload
  // checked below, or the service would be told of a different picture.
  EXPECT_EQ(sent[2], (json{{"action", "local_task_complete"},
                           {"bytes", outputs[0].size()},
                           {"callId", "call-1"},
                           {"mime", "image/png"},
                           {"runId", "r1"},
                           {"sha256", test::sha256_hex(outputs[0])}}));
  const auto uploads = account.backend().uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].sha256, test::sha256_hex(outputs[0]));
  EXPECT_EQ(uploads[0].headers.at("content-type"), "image/png");
  // The cache is gone once the service has the picture, and so is the engine's folder.
  EXPECT_TRUE(fs::is_empty(cache_dir()));
  EXPECT_FALSE(fs::exists(dir / "engine-1"));
  // jimeng gets the bare prompt even when a ratio is given; the ratio reaches that engine as a
  // separate argument. For codex without a ratio, the ratio line is left out and the rest stays.
  EXPECT_EQ(local_edit_prompt(kProviders, "jimeng", " p ", "1:1"), " p ");
  EXPECT_EQ(local_edit_prompt(kProviders, "codex", "p", std::nullopt),
            "$imagegen\n"
            "请使用图像生成能力严格执行下面的已批准图像编辑步骤。只生成并返回一张图片。\n"
            "参考图片按本次命令的附图顺序对应步骤输入；不要带入指令未要求的参考图内容。\n"
            "\n已批准的步骤指令：\np");
}

TEST_F(LocalTask, ChecksBeforeTheEngineAreNotReported) {
  struct Case {
    test::ScriptedReply reply;
    std::string want;
  };
  json not_object = test::AgentRunObject("awaiting_local_task").json();
  not_object["pendingLocalTask"] = "x";
  // One error covers all bad references: zero, an empty or non-numeric number, a negative one, one
  // past the two stored references, a missing stepId, and an input that is no object.
  const std::string bad_ref = "cloud: 本地任务参考图序号无效";
  auto with_input = [&](json input) { return pending(task({{"inputs", json::array({input})}})); };
  const std::vector<Case> cases = {
      {pending(task(), "awaiting_approval"), "<ok>"},
      {agent_reply(not_object), "cloud: 本地任务缺少 callId"},
      {pending(task({{"callId", 3}})), "cloud: 本地任务缺少 callId"},
      {pending(task({{"provider", "Codex"}})), "cloud: 本地任务 provider 无效"},
      {pending(task({{"prompt", " \n "}})), "cloud: 本地任务缺少生图指令"},
      {pending(task({{"prompt", nullptr}})), "cloud: 本地任务缺少生图指令"},
      {pending(task({{"expiresAt", "2000-01-01T00:00:00+08:00"}})), "cloud: 本地生图任务已超时"},
      {with_input({{"stepId", "ref-0"}}), bad_ref},
      {with_input({{"stepId", "ref-"}}), bad_ref},
      {with_input({{"stepId", "ref-a"}}), bad_ref},
      {with_input({{"stepId", "ref--1"}}), bad_ref},
      {with_input({{"stepId", "ref-3"}}), bad_ref},
      {with_input({{"role", "input"}}), bad_ref},
      {with_input("ref-1"), bad_ref},
      {with_input({{"role", "stage_result"}}), "cloud: 本地任务输入缺少产物 id"},
  };
  // One scripted reply per case is enough, because each of these calls must stop after its first
  // get.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    script({cases[i].reply});
    EXPECT_EQ(error_of(execute()), cases[i].want) << i;
  }
  EXPECT_TRUE(calls.empty());
  // A broken or expired task ends the call locally with an error. No local_task_fail is sent,
  // unlike the engine failures in the next test.
  for (const auto& name : action_names()) EXPECT_EQ(name, "get");

  // "+2" and "02" name the second reference; a date that is not RFC 3339 sets no deadline.
  for (const char* step : {"ref-+2", "ref-02"}) {
    // The number is parsed, not compared as text, so a plus sign or a leading zero is accepted.
    // The unreadable expiresAt must not count as expired, or the call would end before the engine.
    script(delivered(
        task({{"inputs", json::array({{{"stepId", step}}})}, {"expiresAt", "yesterday"}})));
    auto r = execute();
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(calls.back().references, std::vector<std::string>{lib.store_path("ref2").string()});
  }
}

TEST_F(LocalTask, EngineFailuresAreReportedWithTheirCode) {
  struct Case {
    std::string provider;
    std::function<void()> arrange;
    std::string error;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"codex", [&] { outputs.push_back(outputs[0]); },
       "codex 必须返回且只能返回一张图片，实际为 2 张", "codex_local_failed"},
      {"jimeng", [&] { outputs.clear(); }, "jimeng 必须返回且只能返回一张图片，实际为 0 张",
       "dreamina_local_failed"},
      {"codex", [&] { outputs = {"not a picture"}; }, "codex 结果不是有效的图片文件",
       "codex_local_failed"},
      {"jimeng",
       [&] {
         // Pads the PNG to exactly kMaxLocalResultBytes + 1 bytes. The start is still a PNG, so
         // the size is what gets it refused.
         outputs = {outputs[0] + std::string(kMaxLocalResultBytes + 1 - outputs[0].size(), 'x')};
       },
       "jimeng 结果超出产物大小上限", "dreamina_local_failed"},
      {"codex",
       [&] {
         // The engine now sleeps for an hour against a limit of one second. This outcome has its
         // own code, codex_local_timeout, while the engine's own timeout message in the jimeng
         // case below counts as an ordinary failure.
         hang = true;
         limit = std::chrono::seconds(1);
       },
       "codex 生成超时", "codex_local_timeout"},
      {"jimeng", [&] { failure = AppError::jimeng("任务超时"); }, "即梦: 任务超时",
       "dreamina_local_failed"},
      {"codex", [&] { failure = AppError::other(std::string(600, 'e')); }, std::string(600, 'e'),
       "codex_local_failed"},
  };
  const auto fresh = outputs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // All four knobs go back to their defaults before arrange(), since a case changes the fixture
    // itself and would otherwise leak into the next one.
    outputs = fresh;
    failure.reset();
    hang = false;
    limit = std::chrono::seconds(1200);
    cases[i].arrange();
    const auto before = actions().size();
    // The replies serve get, fail and get. There is none for prepare, because a failed generation
    // has nothing to upload.
    script({pending(task({{"provider", cases[i].provider}})), agent_reply({}), settled()});
    // The final get succeeds, yet the caller still receives the engine's error and not the
    // refreshed record.
    EXPECT_EQ(error_of(execute()), cases[i].error) << i;
    const auto sent = actions();
    ASSERT_EQ(sent.size(), before + 3) << i;
    const json& report = sent[before + 1];
    EXPECT_EQ(report["action"], "local_task_fail") << i;
    EXPECT_EQ(report["errorCode"], cases[i].code) << i;
    // The report carries the same text as the returned error, cut to 500. The message of 600
    // letters is shortened for the service while the caller gets all of it.
    EXPECT_EQ(report["safeMessage"], cases[i].error.substr(0, 500)) << i;
    EXPECT_EQ(sent[before + 2]["action"], "get") << i;
    EXPECT_FALSE(fs::exists(cache_dir()) && !fs::is_empty(cache_dir())) << i;
  }
}

TEST_F(LocalTask, AFailedUploadKeepsThePictureForTheNextCall) {
  // Only the first upload fails; the second call below uses the same upload name and gets through.
  account.backend().script_upload("lt", {{.status = 503}});
  script({pending(task()), agent_reply({{"uploadUrl", account.backend().upload_url("lt")}})});
  EXPECT_EQ(error_of(execute()), "cloud: 本机 CLI 生图结果上传失败（HTTP 503）");
  EXPECT_TRUE(fs::exists(cache_dir() / "call-1.png"));
  // A failed upload sends neither complete nor fail, so the task stays open at the service and can
  // be delivered later.
  EXPECT_EQ(action_names(), (std::vector<std::string>{"get", "local_task_prepare"}));

  script(delivered(task()));
  auto r = execute();
  ASSERT_TRUE(r) << error_of(r);
  // Still one engine call after two runs: the second run took its bytes from the cache. The
  // backend counts the failed upload too, hence two uploads below.
  EXPECT_EQ(calls.size(), 1u);
  const auto uploads = account.backend().uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].sha256, test::sha256_hex(outputs[0]));
  EXPECT_FALSE(fs::exists(cache_dir() / "call-1.png"));
}

TEST_F(LocalTask, CacheFilesAreCheckedAndNamedInsideTheirFolder) {
  fs::create_directories(cache_dir());
  // A JPEG name over PNG bytes, and a PNG one byte over the limit: both deleted, the engine runs.
  test::write_file(cache_dir() / "call-1.jpg", outputs[0]);
  // Exactly one byte too long, though it starts as a valid PNG. If either file were accepted, the
  // engine would not run and the count below would be 0.
  test::write_file(cache_dir() / "call-1.png",
                   outputs[0] + std::string(kMaxLocalResultBytes + 1 - outputs[0].size(), 'x'));
  script(delivered(task()));
  ASSERT_TRUE(execute().has_value());
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(fs::is_empty(cache_dir()));

  // A call id that reads as a path stays a name inside the folder.
  account.backend().script_upload("lt", {{.status = 500}});
  // The failing upload keeps the cache file on disk, so that its name can be checked.
  script({pending(task({{"callId", "../x"}})),
          agent_reply({{"uploadUrl", account.backend().upload_url("lt")}})});
  EXPECT_NE(error_of(execute()), "<ok>");
  EXPECT_FALSE(fs::exists(lib.root() / "x.png"));
  // Dots and slashes are percent-encoded: "../x" becomes "%2E%2E%2Fx", which cannot leave the
  // folder.
  EXPECT_TRUE(fs::exists(cache_dir() / "%2E%2E%2Fx.png"));
  EXPECT_EQ(local_result_cache_path("/l", "a/b", "image/webp"),
            fs::path("/l/agent-local-results/a%2Fb.webp"));
  // A type with no cache file extension gives no path at all, rather than a file with a guessed
  // name.
  EXPECT_EQ(local_result_cache_path("/l", "a", "image/gif"), std::nullopt);

  // An expired task takes its cache files with it.
  script({pending(task({{"callId", "../x"}, {"expiresAt", "2001-02-03T04:05:06.5Z"}}))});
  // The file left by the failed upload above is found again under the same encoded name and
  // removed, though the engine never starts.
  EXPECT_EQ(error_of(execute()), "cloud: 本地生图任务已超时");
  EXPECT_TRUE(fs::is_empty(cache_dir()));
}

TEST_F(LocalTask, TwoCallsForOneTaskGenerateOnce) {
  // First call: get, (engine), prepare, complete, get. The second call looks once while the
  // first generates, waits for it, then looks again and finds the task settled.
  script({pending(task()), pending(task()),
          agent_reply({{"uploadUrl", account.backend().upload_url("lt")}}), agent_reply({}),
          settled(), settled()});
  // Closed before the first call starts, so that call is sure to stay in the engine while the
  // second one arrives.
  gate_open = false;
  auto one = std::async(std::launch::async, [&] { return execute(); });
  while (calls.empty()) std::this_thread::yield();
  auto two = std::async(std::launch::async, [&] { return execute(); });
  // Two requests mean that the second call's get has been answered from the second pending reply.
  // Opening the gate earlier could let the first call take that reply for its prepare.
  ASSERT_TRUE(account.backend().wait_for_requests(2));
  gate_open = true;
  auto r1 = one.get();
  auto r2 = two.get();
  EXPECT_TRUE(r1) << error_of(r1);
  EXPECT_TRUE(r2) << error_of(r2);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(account.backend().uploads().size(), 1u);
  // The lock entry for a task goes away with its last user, so the map does not grow with the
  // number of tasks.
  EXPECT_EQ(task_locks.live_keys(), 0u);
}

TEST_F(LocalTask, DreaminaTasksWaitForTheSharedPermit) {
  // Holding the only permit from the test thread plays the part of another dreamina job in
  // progress.
  auto held = dreamina_lock->try_acquire();
  ASSERT_TRUE(held);
  script(delivered(task({{"provider", "jimeng"}})));
  auto call = std::async(std::launch::async, [&] { return execute(); });
  while (dreamina_lock->waiting() == 0) std::this_thread::yield();
  // The call is queued on the lock, and the engine must not have been entered yet. Releasing the
  // permit is what lets it go on.
  EXPECT_TRUE(calls.empty());
  held.release();
  auto r = call.get();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].prompt, "  make it blue ");
}

}  // namespace
}  // namespace qv::core::agent_runs
