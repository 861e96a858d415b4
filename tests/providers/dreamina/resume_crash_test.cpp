// A program killed with SIGKILL while it resumes a Dreamina video job (the fake CLI's result
// query hanging), then a fresh start: the killed query's CLI and launcher are gone, the job is
// resumed once by its submit id, nothing is submitted again, and no generation record is left
// without its asset. The test program re-runs itself as the child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/cli_launcher.h"
#include "common/generation_host.h"
#include "common/generation_records.h"
#include "common/pictures.h"
#include "common/test_library.h"
#include "core/generation/task_store.h"
#include "fakes/dreamina/dreamina_sandbox.h"
#include "media/media_test_util.h"
#include "media/tools.h"
#include "platform/process.h"
#include "providers/dreamina/dreamina_cli.h"
#include "providers/dreamina/dreamina_queries.h"
#include "shell/generation_tasks.h"

namespace qv::providers::dreamina {
namespace {

namespace fs = std::filesystem;

constexpr char kRootEnv[] = "QV_RESUME_CRASH_ROOT";

// Counts what reaches the cloud: a start must not submit or look anything up for this job.
class CountingCloud : public cloud::CloudJobs {
 public:
  boost::asio::awaitable<Result<std::optional<std::string>>> find_cloud_job_by_key(
      std::string, std::string) override {
    std::printf("CLOUD find\n");
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> run_cloud_job(core::generation::GenJob,
                                             std::optional<std::string>) override {
    std::printf("CLOUD run\n");
    co_return;
  }
  boost::asio::awaitable<void> acknowledge_cloud_artifact(std::string) override { co_return; }
};

// Child side: one start of the program's generation recovery over the library at the root.
TEST(ResumeCrashChild, Run) {
  const char* root = std::getenv(kRootEnv);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  media::set_helper_executable(QV_DESKTOP_BIN);  // the video's thumbnail
  test::TestLibrary lib{fs::path(root)};
  Runtime rt(2, 2);
  auto host = std::make_shared<test::RecordingHost>();
  auto ctx = test::test_generation_context(lib, rt, host);
  DreaminaLimits fast;
  fast.poll_wait = std::chrono::milliseconds(1);
  shell::GenerationPeers peers{std::make_shared<CountingCloud>(), dreamina_cli_queries(fast),
                               std::make_shared<core::generation::RunningJobRegistry>(),
                               AsyncSemaphore::create(1)};
  test::run_task(
      rt, core::generation::recover_generation_jobs(ctx, shell::make_recovery_peers(ctx, peers)));
  // Killed by the parent while the query hangs, or ends once the job is recorded.
  ASSERT_TRUE(host->wait_for_event("library://assets-changed"));
  std::fflush(stdout);
  rt.shutdown();
}

std::unique_ptr<test::ChildOutput> start_child(const fs::path& root) {
  return std::make_unique<test::ChildOutput>(
      platform::current_executable().value(),
      std::vector<std::string>{"--gtest_filter=ResumeCrashChild.Run"},
      std::map<std::string, std::optional<std::string>>{{kRootEnv, root.string()}});
}

TEST(ResumeCrash, AKilledResumeIsResumedOnceAtTheNextStart) {
  test::DreaminaSandbox box;
  const fs::path root = box.scratch() / "lib";
  const fs::path clip = box.scratch() / "clip.mp4";
  qv::testing::make_media(clip, qv::testing::h264_args(64, 36, 1.0));
  box.scenario({{"query_result",
                 {{{"hang", true}},
                  {{"stdout", R"({"gen_status":"success"})"},
                   {"files", {{"v.mp4", {{"copy", clip.string()}}}}}}}}});
  {
    test::TestLibrary lib{root};
    lib.add_project("P");
    lib.add_thread("P", "T");
    core::generation::GenJob job = test::make_job("V", 100);
    job.provider = "jimeng";
    job.media = "video";
    job.status = "querying";
    job.finished_at = std::nullopt;
    job.project_id = "P";
    job.thread_id = "T";
    job.turn_key = "K";
    job.submit_id = "SUB-V";
    ASSERT_TRUE(core::generation::upsert_generation_job(lib.db(), job));
    test::project_turn(lib.db(), job);
  }

  auto first = start_child(root);
  ASSERT_TRUE(test::eventually([&] { return !box.runs_of("query_result").empty(); }))
      << first->output();
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  EXPECT_NE(first->wait_exit(), 0);
  // Nothing of the killed program's query outlives it: neither the CLI nor its launcher.
  EXPECT_TRUE(test::eventually([&] { return box.no_fake_left(); }));
  EXPECT_TRUE(test::eventually([&] { return !test::process_runs_from(box.app_data()); }));
  first.reset();
  {
    test::TestLibrary lib{root};
    EXPECT_EQ(lib.text("SELECT status FROM task_queue WHERE id='V'"), "running");
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
  }

  auto second = start_child(root);
  EXPECT_EQ(second->wait_exit(), 0) << second->output();
  EXPECT_EQ(second->output().find("CLOUD"), std::string::npos) << second->output();
  const auto queries = box.runs_of("query_result");
  ASSERT_EQ(queries.size(), 2u);
  for (const auto& q : queries) EXPECT_EQ(q.at(2), "SUB-V");
  EXPECT_EQ(box.records().size(), 2u) << "a query each start, never a submit";

  test::TestLibrary lib{root};
  EXPECT_EQ(lib.text("SELECT status FROM task_queue WHERE id='V'"), "done");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses an LEFT JOIN assets a ON a.id=an.asset_id "
                      "WHERE a.id IS NULL"),
            0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses WHERE kind='generation_meta' AND "
                      "json_extract(payload,'$.submit_id')='SUB-V'"),
            1);
  EXPECT_EQ(lib.text("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace qv::providers::dreamina
