// The start-up resumption of Dreamina jobs with the real result queries: the fake CLI behind the
// launcher answers query_result.
#include <gtest/gtest.h>

#include "common/build_paths.h"
#include "common/cli_launcher.h"
#include "common/generation_host.h"
#include "common/generation_records.h"
#include "common/pictures.h"
#include "core/generation/task_store.h"
#include "fakes/dreamina/dreamina_sandbox.h"
#include "media/media_test_util.h"
#include "media/tools.h"
#include "providers/dreamina/dreamina_cli.h"
#include "providers/dreamina/dreamina_queries.h"
#include "providers/dreamina/jimeng_resume.h"

namespace qv::providers::dreamina {
namespace {

namespace fs = std::filesystem;
using core::generation::GenJob;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs resume_jimeng_job with real query code against a scripted CLI, then checks the task row,
// the assets, the events sent and the processes left. Each scenario lists the answers of
// query_result in the order of its runs.
class ResumeThroughTheCli : public ::testing::Test {
 protected:
  void SetUp() override {
    media::set_helper_executable(QV_DESKTOP_BIN);  // thumbnails of the videos
    lib.add_project("P");
    lib.add_thread("P", "T");
    picture = qv::test::write_photo(lib.dir() / "src" / "result.png", 48, 48, 3,
                                    qv::test::ImageFormat::Png);
    DreaminaLimits fast;
    // Keeps the wait between two queries short, so a job that is still querying does not slow the
    // test.
    fast.poll_wait = 1ms;
    deps.queries = dreamina_cli_queries(fast);
    deps.registry = &registry;
    // With one permit only a single holder can query at a time; the takeover test depends on this.
    deps.cli_lock = AsyncSemaphore::create(1);
  }
  GenJob job(const std::string& id, const std::string& media) {
    return qv::test::stored_running_job(lib.db(), id, "jimeng", "SUB-" + id, media);
  }
  // Download folders left in the temporary folder (the library lies there too).
  int download_folders() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(box.tmp())) {
      n += e.path().filename().string().starts_with("quorvelle-");
    }
    return n;
  }
  // Gives the status and error as one text, with a dash for a null error: a finished job reads
  // "done|-".
  std::string row(const std::string& id) {
    return lib.text("SELECT status||'|'||COALESCE(error,'-') FROM task_queue WHERE id='" + id +
                    "'");
  }

  // The sandbox is declared before the library because the library's folder is made inside the
  // sandbox's temporary folder. Members are destroyed in reverse, so the library goes first.
  qv::test::DreaminaSandbox box;
  qv::test::TestLibrary lib;
  Runtime rt{2, 2};
  std::shared_ptr<qv::test::RecordingHost> host = std::make_shared<qv::test::RecordingHost>();
  core::generation::GenerationContext ctx = qv::test::test_generation_context(lib, rt, host);
  core::generation::RunningJobRegistry registry;
  JimengResumeDeps deps;
  fs::path picture;
};

TEST_F(ResumeThroughTheCli, AnImageJobGetsItsPicturesAndTheFolderGoes) {
  box.scenario({{"query_result", {{{"files", {{"a.png", {{"copy", picture.string()}}}}}}}}});
  const GenJob j = job("I", "image");
  qv::test::run_task(rt, resume_jimeng_job(ctx, deps, j, *j.submit_id));
  EXPECT_EQ(row("I"), "done|-");
  EXPECT_EQ(lib.text("SELECT COUNT(*) FROM assets"), "1");
  // The third argument of the recorded run is the submit id, which shows that the stored task was
  // asked for.
  EXPECT_EQ(box.runs_of("query_result").at(0).at(2), "SUB-I");
  EXPECT_EQ(download_folders(), 0);
}

TEST_F(ResumeThroughTheCli, AVideoJobWaitsWhileQueryingAndFailsWithTheRedactedReason) {
  // The first answer makes the job wait and ask again; the second ends it.
  box.scenario({{"query_result",
                 {{{"stdout", R"({"gen_status":"querying"})"}},
                  {{"stdout", R"({"gen_status":"fail","fail_reason":"see https://x"})"}}}}});
  const GenJob j = job("V", "video");
  qv::test::run_task(rt, resume_jimeng_job(ctx, deps, j, *j.submit_id));
  const std::string r = row("V");
  EXPECT_TRUE(r.starts_with("failed|")) << r;
  EXPECT_NE(r.find("即梦视频生成失败：see [链接已隐藏]"), std::string::npos) << r;
  // One run for each answer: a failed status ends the polling and is not tried again.
  EXPECT_EQ(box.runs_of("query_result").size(), 2u);
  EXPECT_EQ(download_folders(), 0);
}

TEST_F(ResumeThroughTheCli, CancellingAVideoJobEndsItsQueryRun) {
  box.scenario({{"query_result", {{{"hang", true}}}}});
  GenJob j = job("V", "video");
  j.session_id = "own-session";
  rt.spawn(resume_jimeng_job(ctx, deps, j, *j.submit_id));
  // Cancelling waits until the CLI has really started, or the test could pass without any process
  // to end.
  ASSERT_TRUE(qv::test::eventually([&] { return !box.runs_of("query_result").empty(); }));
  // Taking the handle out of the registry hands it to the test, and firing it uses it up.
  auto handle = registry.unregister_running_job("V");
  ASSERT_TRUE(handle);
  core::generation::fire_cancel_handle(std::move(*handle));
  ASSERT_TRUE(
      host->wait_for_event("codex://chunk", [](const json& c) { return c["kind"] == "error"; }));
  EXPECT_EQ(host->payloads("codex://chunk").back()["message"], kResumeCancelledMessage);
  // The chat gets an error event with the cancel message, but the row is cancelled, not failed,
  // and holds no error text.
  EXPECT_EQ(row("V"), "cancelled|-");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
  // The process may end a little after the event, so this is polled and not checked once.
  EXPECT_TRUE(qv::test::eventually([&] { return box.no_fake_left(); }));
}

TEST_F(ResumeThroughTheCli, ANewerResumeTakesOverAndTheOlderQueryRunEnds) {
  const fs::path clip =
      qv::testing::make_media(lib.dir() / "src" / "clip.mp4", qv::testing::h264_args(64, 36, 1.0));
  // Answers go out by order of runs, so the first resume must get the hanging one. That is why the
  // test waits for its query run before it starts the second.
  box.scenario({{"query_result",
                 {{{"hang", true}},
                  {{"stdout", R"({"gen_status":"success"})"},
                   {"files", {{"v.mp4", {{"copy", clip.string()}}}}}}}}});
  const GenJob j = job("V", "video");
  rt.spawn(resume_jimeng_job(ctx, deps, j, *j.submit_id));
  ASSERT_TRUE(qv::test::eventually([&] { return !box.runs_of("query_result").empty(); }));
  // The process id is kept now, so that the end of this very run can be checked after the second
  // resume has made its own.
  const int first = box.records().at(0)["pid"];
  // The second resume registers (releasing the first's handle) and waits for the permit the
  // first holds until its query run is ended.
  rt.spawn(resume_jimeng_job(ctx, deps, j, *j.submit_id));
  // This event can come only if the first resume gave up the permit, since its own query never
  // returns.
  ASSERT_TRUE(
      host->wait_for_event("codex://chunk", [](const json& c) { return c["kind"] == "done"; }))
      << json(host->payloads("codex://chunk")).dump() << json(box.records()).dump();
  ASSERT_TRUE(host->wait_for_event("library://assets-changed"));
  EXPECT_TRUE(qv::test::eventually([&] { return !qv::test::process_alive(first); }));
  EXPECT_EQ(row("V"), "done|-");
  // Both resumes announce themselves but only one ending is sent: the replaced one stops without
  // an error event, which would contradict the success.
  EXPECT_EQ(qv::test::chunk_kinds(*host),
            (std::vector<std::string>{"recover_started", "recover_started", "done"}));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(box.runs_of("query_result").size(), 2u);
  // The newer resume has also removed its own entry, so no handle for a finished job stays behind.
  EXPECT_FALSE(registry.contains("V"));
}

}  // namespace
}  // namespace qv::providers::dreamina
