/*
 * Runs the create-image command through the dispatcher with engines that are scripted, absent or
 * real, and checks what each turn leaves behind. The fixture supplies a library with one project
 * and thread, a generation context that reports to a recording host, and settings with a blank
 * model. A test puts its engines into the deps and attaches generation again, makes the call, and
 * then reads the job row, the diagnostics attempt, the assets and the host's events. Turns that
 * must overlap run on threads of their own, and each step waits for a visible sign of the one
 * before.
 */
#include <gtest/gtest.h>

#include <future>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/dreamina/dreamina_sandbox.h"
#include "fakes/generation_provider/fake_provider.h"
#include "fakes/https_server.h"
#include "generation/engines.h"
#include "generation/generation_engines.h"
#include "lib/settings.h"
#include "providers/dreamina/dreamina_cli.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::ScriptedEngines;

// Everything the context and the dispatcher refer to is declared ahead of dispatcher_, which is
// built last. Engines are left unset here, and one test depends on that.
class CreateImageCommand : public ::testing::Test {
 protected:
  CreateImageCommand() : dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    // The project and thread that request() names.
    lib_.add_project("P");
    lib_.add_thread("P", "T");
    app_.deps->db = lib_.shared();
    // No account service until a test makes one.
    app_.deps->cloud = nullptr;
    // The context reports to host_, so the turns' chunks are looked for there and not among the
    // app's events.
    app_.deps->generation = std::make_shared<core::generation::GenerationContext>(
        test::test_generation_context(lib_, runtime_, host_));
    auto settings = lib::default_settings();
    // Blank on purpose: tests further down check that the model then falls back to 5.0Pro.
    settings.dreamina_model_version = "  ";
    app_.deps->settings =
        std::make_shared<lib::SettingsState>(lib_.dir() / "settings.json", std::move(settings));
    // Comes after the deps it builds on. A test that puts in other engines or another account has
    // to call it again.
    app_.attach_generation();
  }
  // Ends the runtime's work while the library, the app and the host are still alive; the members
  // are destroyed only after this body.
  ~CreateImageCommand() override { runtime_.shutdown(); }

  json request(const std::string& job_id, const std::string& provider) {
    return {{"prompt", "画一只猫"}, {"referenceImages", json::array()},
            {"projectId", "P"},     {"threadId", "T"},
            {"jobId", job_id},      {"provider", provider}};
  }
  // Attempt status and error of the job's one diagnostics attempt.
  std::string attempt(const std::string& job_id) {
    // Joins count, status and error in one text, such as "1|done|-". The count exposes a second
    // attempt, and COALESCE is needed because a NULL error would turn the whole text into NULL.
    return lib_.text(
        "SELECT COUNT(*)||'|'||MAX(status)||'|'||COALESCE(MAX(error),'-') FROM "
        "generation_diagnostics WHERE job_id='" +
        job_id + "'");
  }

  test::TestLibrary lib_;
  Runtime runtime_{3, 4};
  test::TestApp app_;
  std::shared_ptr<test::RecordingHost> host_ = std::make_shared<test::RecordingHost>();
  lib::Dispatcher dispatcher_;
};

// Engines that cannot be made fail the turn after its checks, before any row is written, and
// the attempt records why.
TEST_F(CreateImageCommand, TurnsWhoseEngineCannotBeMadeLeaveNoJob) {
  struct Case {
    json args;
    std::string error;
  };
  auto many = request("J1", "dreamina");
  many["count"] = 3;  // passes the checks as a multi-picture engine
  // Each case fails for its own reason: "dreamina" is not a provider id although "jimeng" is, the
  // fixture sets no engines, and it has no account service.
  const std::vector<Case> cases = {
      {many, "codex: 未知 provider: dreamina"},
      {request("J2", "jimeng"), "即梦: 即梦生成引擎尚未接入"},
      {request("J3", "quorvelle-cloud-fast"), "cloud: 账号服务尚未初始化"},
  };
  for (const auto& c : cases) {
    const std::string job = c.args["jobId"];
    auto r = test::call(dispatcher_, "codex_create_image", c.args);
    EXPECT_FALSE(r.ok) << job;
    // A plain refusal travels as a JSON string, so the expected text is put in quotes by the same
    // writer.
    EXPECT_EQ(r.text, json(c.error).dump()) << job;
    EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM task_queue WHERE id='" + job + "'"), 0) << job;
    EXPECT_EQ(attempt(job), "1|failed|" + c.error) << job;
  }
  // Checked after the loop: none of the three turns got as far as announcing itself.
  EXPECT_TRUE(host_->payloads("codex://chunk").empty());
}

TEST_F(CreateImageCommand, ADreaminaTurnRunsToItsEndBeforeTheCallAnswers) {
  test::FakeProviderScript script;
  script.id = "jimeng";
  script.capabilities = test::kCliEngineCapabilities;
  core::generation::GenerationOutput out;
  // A real PNG on disk, since the turn records the engine's output file as an asset.
  out.files = {test::write_photo(lib_.dir() / "dl" / "a.png", 32, 32, 3, test::ImageFormat::Png)};
  out.submit_id = "SUB-1";
  script.events = {
      core::generation::GenerationEvent{core::generation::GenerationEvent::Submit{"SUB-1"}}};
  script.result = out;
  // Kept in a variable so the model the engines were asked for can be read back after the turn.
  auto engines = std::make_shared<ScriptedEngines>(script);
  app_.deps->engines = engines;
  app_.attach_generation();

  auto r = test::call(dispatcher_, "codex_create_image", request("J", "jimeng"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, R"("J")");
  EXPECT_EQ(engines->model, "5.0Pro");  // a blank setting falls back
  // Read straight after the call with no waiting: the job is already done when the reply arrives.
  EXPECT_EQ(lib_.text("SELECT status||'|'||provider FROM task_queue WHERE id='J'"), "done|jimeng");
  EXPECT_EQ(attempt("J"), "1|done|-");
  // The output sets a submit id but no session, and the asset's session stays NULL: the one is not
  // used in place of the other.
  EXPECT_EQ(lib_.text("SELECT source||'|'||COALESCE(generation_session_id,'-') FROM assets"),
            "jimeng|-");
  ASSERT_TRUE(
      host_->wait_for_event("codex://chunk", [](const json& p) { return p["kind"] == "done"; }));
}

// A turn cancelled while its engine works: the call is rejected with the cancel's text and the
// kind "cancelled" beside it, which the pages go by; a turn that fails keeps a plain text.
TEST_F(CreateImageCommand, ACancelledTurnIsRejectedAsCancelled) {
  test::FakeProviderScript script;
  script.id = "jimeng";
  script.capabilities = test::kCliEngineCapabilities;
  // The engine never finishes by itself, so the turn stays open until the cancel drops it.
  script.block_until_dropped = true;
  app_.deps->engines = std::make_shared<ScriptedEngines>(script);
  app_.attach_generation();

  auto running = std::async(std::launch::async, [&] {
    return test::call(dispatcher_, "codex_create_image", request("J", "jimeng"));
  });
  // Waits for this job's "started" chunk, so the cancel meets a running turn and not one that has
  // yet to begin.
  ASSERT_TRUE(host_->wait_for_event(
      "codex://chunk", [](const json& p) { return p["kind"] == "started" && p["job_id"] == "J"; }));
  auto cancel = test::call(dispatcher_, "cancel_codex_create", json{{"jobId", "J"}});
  ASSERT_TRUE(cancel.ok) << cancel.text;
  auto r = running.get();
  EXPECT_FALSE(r.ok);
  // A cancel is an object with message and kind, while other failures are a bare string. The last
  // check in this test shows the same words arriving as a bare string.
  EXPECT_EQ(r.text, R"({"message":"codex: 已取消","kind":"cancelled"})");
  EXPECT_EQ(lib_.text("SELECT status FROM task_queue WHERE id='J'"), "cancelled");

  // A failure worded like a cancel is still a failure: its text alone, no kind.
  script.block_until_dropped = false;
  // The engine now fails with exactly the cancel's words, so text alone cannot tell the two apart.
  // The changed script needs new engines and another attach to take effect.
  script.result = fail(AppError::codex("已取消"));
  app_.deps->engines = std::make_shared<ScriptedEngines>(script);
  app_.attach_generation();
  auto failed = test::call(dispatcher_, "codex_create_image", request("K", "jimeng"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, R"("codex: 已取消")");
}

// A cloud turn through the real account client and the build's engines against the fake
// backend: submitted under the job's id, announced, followed, downloaded and recorded.
TEST_F(CreateImageCommand, ACloudTurnIsSubmittedFollowedAndRecorded) {
  test::CloudAccount cloud(lib_.dir() / "cloud");
  test::FakeHttpsServer artifacts(cloud.ca_file(), cloud.key_file());
  const std::string picture = test::photo_bytes(16, 16, 5, test::ImageFormat::Png);
  const std::string proxy = test::CloudAccount::function_path("generate-proxy");
  // One path answers three requests in order: the submission, a follow-up that reports success
  // with the picture's address, and a last one that gets an empty object.
  cloud.backend().script(
      proxy,
      {{.body = R"({"status":"queued","remote_task_id":"R-9"})"},
       {.body = json{{"status", "succeeded"},
                     {"artifact", test::serve_artifact(artifacts, "/r.png", picture, "image/png")}}
                    .dump()},
       {.body = "{}"}});
  app_.deps->cloud = cloud.access();
  // The build's own engines, given a proxy that goes through the fake account; its folder for
  // temporary files is created below, before the turn.
  app_.deps->engines =
      generation::generation_engines(cloud.generate_proxy(lib_.dir() / "cloud-tmp"));
  app_.attach_generation();
  fs::create_directories(lib_.dir() / "cloud-tmp");

  auto r = test::call(dispatcher_, "codex_create_image", request("J", "quorvelle-cloud-fast"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(lib_.text("SELECT status||'|'||provider FROM task_queue WHERE id='J'"),
            "done|quorvelle-cloud-fast");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 1);
  // The submit chunk carries the backend's task id, R-9, and not the job's id.
  ASSERT_TRUE(host_->wait_for_event("codex://chunk", [](const json& p) {
    return p["kind"] == "submit" && p["submit_id"] == "R-9";
  }));
  auto sent = cloud.backend().requests_to(proxy);
  ASSERT_EQ(sent.size(), 3u);
  const json submission = json::parse(sent[0].body);
  // Using the job's id as the key means a repeated submission of the same job would carry the same
  // key.
  EXPECT_EQ(submission["idempotency_key"], "J");
  EXPECT_EQ(submission["service"], "image_fast");
  // Searched for and not compared, so the prompt may be sent with other text around it.
  EXPECT_EQ(submission["prompt"].get<std::string>().find("画一只猫") != std::string::npos, true);
}

// The program's own engines with the fake CLI: two Dreamina turns at once run their CLI one
// after the other, and each ends with its pictures recorded.
TEST_F(CreateImageCommand, DreaminaTurnsTakeTheCliOneAtATime) {
  test::DreaminaSandbox box;
  app_.deps->engines = generation::generation_engines();
  app_.attach_generation();
  const fs::path a =
      test::write_photo(lib_.dir() / "dl" / "a.png", 32, 32, 3, test::ImageFormat::Png);
  const fs::path gate = box.scratch() / "gate";
  // The first text2image run prints S1 and is held by the gate file; the second prints S2 freely.
  // Both turns fetch their picture through the one query_result entry.
  box.scenario({{"text2image",
                 {{{"stdout", R"({"submit_id":"S1"})"}, {"gate", gate.string()}},
                  {{"stdout", R"({"submit_id":"S2"})"}}}},
                {"query_result", {{{"files", {{"a.png", {{"copy", a.string()}}}}}}}}});
  auto lock = app_.deps->dreamina_cli_lock;
  auto first = std::async(std::launch::async, [&] {
    return test::call(dispatcher_, "codex_create_image", request("J1", "jimeng"));
  });
  // The first turn must be inside its CLI run before the second starts; otherwise J2 could take
  // the lock and the gated answer.
  ASSERT_TRUE(test::eventually([&] { return !box.runs_of("text2image").empty(); }));
  auto second = std::async(std::launch::async, [&] {
    return test::call(dispatcher_, "codex_create_image", request("J2", "jimeng"));
  });
  // One waiter on the lock proves that the second turn has arrived and is held back. The single
  // text2image run below would prove nothing if the second turn had merely not started.
  ASSERT_TRUE(test::eventually([&] { return lock->waiting() == 1; }));
  EXPECT_EQ(box.runs_of("text2image").size(), 1u);
  // Creating the file lets the first run go on; the second turn follows once the lock is free.
  test::write_file(gate, "");
  const auto r1 = first.get();
  const auto r2 = second.get();
  EXPECT_EQ(r1.text, R"("J1")");
  EXPECT_EQ(r2.text, R"("J2")");
  EXPECT_EQ(lib_.text("SELECT group_concat(status||'/'||provider) FROM task_queue ORDER BY id"),
            "done/jimeng,done/jimeng");
  // Here the session ids come from the CLI's own submit ids, one asset for each turn. The inner
  // query sorts them, so the text does not depend on row order.
  EXPECT_EQ(lib_.text("SELECT group_concat(generation_session_id) FROM (SELECT "
                      "generation_session_id FROM assets ORDER BY 1)"),
            "S1,S2");
  const auto runs = box.runs_of("text2image");
  ASSERT_EQ(runs.size(), 2u);
  // The blank model setting falls back to the default image model.
  const auto model = std::ranges::find(runs[0], "--model_version");
  ASSERT_NE(model, runs[0].end());
  // The value is the argument right after the flag, hence the check above that the flag was found.
  EXPECT_EQ(*(model + 1), "5.0Pro");
  EXPECT_TRUE(box.no_fake_left());
}

}  // namespace
}  // namespace qv::commands
