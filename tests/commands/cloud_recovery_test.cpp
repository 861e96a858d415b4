// Re-attaching cloud jobs through the account as start-up wires it: the real lookup by key and
// the real job runner over the signed-in client, against the fake backend over HTTPS.
#include <gtest/gtest.h>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/generation_host.h"
#include "common/generation_records.h"
#include "common/scratch_dir.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "core/generation/task_store.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/dreamina/fake_queries.h"
#include "media/media_test_util.h"
#include "providers/cloud/cloud_jobs.h"
#include "shell/generation_tasks.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using core::generation::GenJob;
using nlohmann::json;

const std::string kProxy = test::CloudAccount::function_path("generate-proxy");

// Wires the recovery parts by hand around one shared context. The tests then store a failed job,
// call the recover command and read the outcome from the chunk event, the task row and the
// requests the backend saw.
class CloudRecovery : public ::testing::Test {
 protected:
  CloudRecovery() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    app_.deps->db = lib_.shared();
    app_.deps->paths = std::make_shared<core::assets::LibraryPaths>(lib_.paths());
    fs::create_directories(lib_.dir() / "cloud-tmp");
    // The jobs are attached first, because the peers are built from ctx_ next and the generation
    // context after that is a copy of it. A later assignment to ctx_ would not reach that copy.
    jobs_->attach(ctx_);
    app_.deps->recovery_peers = shell::make_recovery_peers(
        ctx_, {jobs_, queries_, app_.deps->running_jobs, app_.deps->dreamina_cli_lock});
    app_.deps->generation = std::make_shared<core::generation::GenerationContext>(ctx_);
    app_.attach_generation();
  }
  // Shuts the runtime down while the library, the app and the account still exist, since the
  // members are destroyed only after this body has run.
  ~CloudRecovery() override { runtime_.shutdown(); }

  // A failed cloud video job of turn "TK", with the remote id when it got one.
  void store_video(const std::string& id, std::optional<std::string> submit_id) {
    GenJob j = test::make_job(id, 100);
    j.media = "video";
    j.provider = "quorvelle-cloud-video_seedance25_720p";
    // The turn key becomes part of the key the lookup sends: job "V" with turn "TK" is looked up
    // as "video-V-TK".
    j.turn_key = "TK";
    j.status = "failed";
    j.submit_id = std::move(submit_id);
    ASSERT_TRUE(core::generation::upsert_generation_job(lib_.db(), j));
    // Sets the queue row directly as well, so recovery starts from a failed job.
    lib_.exec("UPDATE task_queue SET status='failed' WHERE id='" + id + "'");
  }
  // The job's last chunk once it has ended ("done" or "error").
  json final_chunk(const std::string& id) {
    auto ended = [&](const json& p) {
      return p["job_id"] == id && (p["kind"] == "done" || p["kind"] == "error");
    };
    // Waits first, because the job goes on after the command has replied. The payloads are then
    // searched with the same condition, and null comes back if no final chunk arrived.
    EXPECT_TRUE(host_->wait_for_event("codex://chunk", ended));
    for (const auto& p : host_->payloads("codex://chunk")) {
      if (ended(p)) return p;
    }
    return nullptr;
  }
  // Lists the action of each request to the proxy in the order received, so a test can show both
  // what was asked and that nothing was submitted.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& r : account_.backend().requests_to(kProxy)) {
      out.push_back(json::parse(r.body).value("action", ""));
    }
    return out;
  }

  // The order of these members matters, as they are built from top to bottom: the dispatcher needs
  // the runtime and the app, ctx_ needs the library, the runtime and the host, and jobs_ needs the
  // account and the app.
  test::TestLibrary lib_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
  std::shared_ptr<test::RecordingHost> host_ = std::make_shared<test::RecordingHost>();
  core::generation::GenerationContext ctx_ = test::test_generation_context(lib_, runtime_, host_);
  test::CloudAccount account_{lib_.dir() / "cloud"};
  test::FakeHttpsServer artifacts_{account_.ca_file(), account_.key_file()};
  // Takes the same running_jobs that the constructor hands to the recovery peers, so both sides
  // work with one record of what is running.
  std::shared_ptr<providers::cloud::GenerateProxyJobs> jobs_ =
      std::make_shared<providers::cloud::GenerateProxyJobs>(
          account_.generate_proxy(lib_.dir() / "cloud-tmp"), app_.deps->running_jobs);
  std::shared_ptr<test::FakeDreaminaQueries> queries_ =
      std::make_shared<test::FakeDreaminaQueries>(lib_.dir().path());
};

TEST_F(CloudRecovery, AVideoFoundByItsKeyIsFollowedAndRecordedWithoutSubmitting) {
  // Without a remote id the job can be found only by its key.
  store_video("V", std::nullopt);
  // A real video: the recording probes what it ingests.
  const std::string video = test::read_file(qv::testing::make_media(
      lib_.dir() / "clip.mp4",
      {"-f", "lavfi", "-i", "color=c=blue:s=64x64:r=10", "-t", "1", "-c:v", "mpeg4"}));
  // The lookup by key answers with the remote id R-7 and a running state, and the following get
  // returns the finished artifact.
  account_.backend().script(
      kProxy,
      {{.body = R"({"status":"running","remote_task_id":"R-7"})"},
       {.body = json{{"status", "succeeded"},
                     {"artifact", test::serve_artifact(artifacts_, "/v.mp4", video, "video/mp4")}}
                    .dump()}});
  auto r = test::call(dispatcher_, "recover_cloud_video", json{{"jobId", "V"}});
  ASSERT_TRUE(r.ok) << r.text;
  const json chunk = final_chunk("V");
  EXPECT_EQ(chunk["kind"], "done") << chunk;
  EXPECT_EQ(lib_.text("SELECT status FROM task_queue WHERE id='V'"), "done");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 1);
  // One lookup and one get, with no submit among them, so recovery did not order a second video.
  EXPECT_EQ(actions(), (std::vector<std::string>{"get_by_key", "get"}));
  EXPECT_EQ(json::parse(account_.backend().requests_to(kProxy).at(0).body)["idempotency_key"],
            "video-V-TK");
  // A video is acknowledged once it is in the library.
  EXPECT_EQ(host_->acknowledged(), (std::vector<std::string>{"R-7"}));
}

TEST_F(CloudRecovery, ReattachingWhileSignedOutFailsTheJobWithTheLoginText) {
  // This job has a remote id, so it could be followed without a lookup. The missing login is what
  // stops it.
  store_video("V", "R-8");
  test::run_task(runtime_, account_.auth()->logout());
  auto r = test::call(dispatcher_, "recover_cloud_video", json{{"jobId", "V"}});
  // The command itself succeeds; the failure arrives later, in the final chunk and in the task
  // row.
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(final_chunk("V")["message"], "cloud: 请先登录 Quorvelle 账号");
  // In SQL the || joins strings, so status and error come back as one value with a bar between
  // them.
  EXPECT_EQ(lib_.text("SELECT status||'|'||error FROM task_queue WHERE id='V'"),
            "failed|cloud: 请先登录 Quorvelle 账号");
  EXPECT_TRUE(actions().empty());
}

}  // namespace
}  // namespace qv::commands
