// A program killed with SIGKILL while it resumes a Dreamina video job (its result query
// blocked), then a fresh start: the job is resumed once by its submit id, nothing is submitted
// again, and no generation record is left without its asset. The test program re-runs itself
// as the child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "codex/jimeng/dreamina_cli.h"
#include "common/child_output.h"
#include "common/generation_host.h"
#include "common/generation_records.h"
#include "common/pictures.h"
#include "common/test_library.h"
#include "core/generation/task_store.h"
#include "fakes/dreamina/fake_queries.h"
#include "platform/process.h"
#include "shell/generation_tasks.h"

namespace qv::codex::jimeng {
namespace {

namespace fs = std::filesystem;

constexpr char kRootEnv[] = "QV_RESUME_CRASH_ROOT";
constexpr char kModeEnv[] = "QV_RESUME_CRASH_MODE";
constexpr char kBlockedMarker[] = "QV-RESUME-BLOCKED";

// Counts what reaches the cloud: a start must not submit or look anything up for this job.
class CountingCloud : public quorvelle_cloud::CloudJobs {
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
  const std::string mode = std::getenv(kModeEnv);
  test::TestLibrary lib{fs::path(root)};
  Runtime rt(2, 2);
  auto host = std::make_shared<test::RecordingHost>();
  auto ctx = test::test_generation_context(lib, rt, host);
  auto queries = std::make_shared<test::FakeDreaminaQueries>(fs::path(root).parent_path());
  if (mode == "block") {
    queries->push({.block = true});
  } else {
    queries->push({.files = {fs::path(root).parent_path() / "result.png"}});
  }
  shell::GenerationPeers peers{std::make_shared<CountingCloud>(), queries};
  test::run_task(
      rt, core::generation::recover_generation_jobs(ctx, shell::make_recovery_peers(ctx, peers)));
  if (mode == "block") {
    ASSERT_TRUE(queries->wait_for_calls(1, true));
    std::printf("\n%s\n", kBlockedMarker);
    std::fflush(stdout);
    for (;;) ::pause();  // until the parent kills us
  }
  ASSERT_TRUE(host->wait_for_event("library://assets-changed"));
  for (const auto& c : queries->calls())
    std::printf("QUERY %s %s\n", c.kind.c_str(), c.submit_id.c_str());
  std::fflush(stdout);
  rt.shutdown();
}

std::unique_ptr<test::ChildOutput> start_child(const fs::path& root, const std::string& mode) {
  return std::make_unique<test::ChildOutput>(
      platform::current_executable().value(),
      std::vector<std::string>{"--gtest_filter=ResumeCrashChild.Run"},
      std::map<std::string, std::optional<std::string>>{
          {kRootEnv, root.string()}, {kModeEnv, mode}, {kDreaminaBinaryEnv, "/opt/fake/dreamina"}});
}

TEST(ResumeCrash, AKilledResumeIsResumedOnceAtTheNextStart) {
  test::ScratchDir scratch;
  const fs::path root = scratch / "lib";
  test::write_photo(scratch / "result.png", 64, 48, 5, test::ImageFormat::Png);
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

  auto first = start_child(root, "block");
  ASSERT_TRUE(first->wait_for_line([](const std::string& l) { return l == kBlockedMarker; }))
      << first->output();
  first.reset();  // SIGKILL to the child's whole process group
  {
    test::TestLibrary lib{root};
    EXPECT_EQ(lib.text("SELECT status FROM task_queue WHERE id='V'"), "running");
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
  }

  auto second = start_child(root, "finish");
  EXPECT_EQ(second->wait_exit(), 0) << second->output();
  const std::string out = second->output();
  EXPECT_NE(out.find("QUERY video SUB-V\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("QUERY video SUB-V\n"), out.rfind("QUERY"));
  EXPECT_EQ(out.find("CLOUD"), std::string::npos) << out;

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
}  // namespace qv::codex::jimeng
