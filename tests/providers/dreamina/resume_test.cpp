/*
 * Runs resume_jimeng_job, which picks up a job already submitted to the Dreamina CLI, against a
 * temporary library, a recording host and scripted query answers. Each test stores a running job,
 * pushes the answer the fake query should give, and runs the coroutine to its end or spawns it. It
 * then compares the traces left behind: the task row, the canvas node, the events sent to the host
 * and the calls the fake received. The queries share one CLI permit and a registry of running
 * jobs, which the waiting and cancelling tests drive by hand.
 */
#include <gtest/gtest.h>

#include "common/generation_host.h"
#include "common/generation_records.h"
#include "common/pictures.h"
#include "common/scoped_env.h"
#include "core/canvas/generation_projection.h"
#include "core/generation/task_store.h"
#include "fakes/dreamina/fake_queries.h"
#include "providers/dreamina/dreamina_cli.h"
#include "providers/dreamina/jimeng_resume.h"

namespace qv::providers::dreamina {
namespace {

namespace fs = std::filesystem;
using core::generation::GenJob;
using nlohmann::json;
using qv::test::FakeDreaminaQueries;

// Members are built in declaration order, and that order matters: ctx takes lib, rt and host, and
// queries takes the library's folder, so those must stay above them.
class Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project("P");
    lib.add_thread("P", "T");
    // A real PNG on disk that successful answers hand over as the downloaded file, which the
    // resume then records as an asset.
    picture = qv::test::write_photo(lib.dir() / "out" / "result.png", 48, 48, 3,
                                    qv::test::ImageFormat::Png);
    deps.queries = queries;
    deps.registry = &registry;
    deps.cli_lock = lock;
  }
  // The submit id is derived from the job id, so job "I" expects "SUB-I" in the node, the events
  // and the query calls.
  GenJob job(const std::string& id, const std::string& media) {
    return qv::test::stored_running_job(lib.db(), id, "dreamina", "SUB-" + id, media);
  }
  // Gives "status|error". COALESCE is needed because joining with NULL yields NULL in SQL, which
  // would lose the status of a row without an error.
  std::string row(const std::string& id) {
    return lib.text("SELECT status||'|'||COALESCE(error,'-') FROM task_queue WHERE id='" + id +
                    "'");
  }
  // Finds the prompt node through the job id inside its JSON payload and gives "status|provider
  // session", with "-" for a missing session.
  std::string node(const std::string& id) {
    return lib.text(
        "SELECT json_extract(payload_json,'$.status')||'|'||COALESCE(json_extract(payload_json,"
        "'$.provider_session_id'),'-') FROM canvas_nodes WHERE kind='prompt' AND "
        "json_extract(payload_json,'$.job_id')='" +
        id + "'");
  }
  std::vector<std::string> chunk_kinds() { return qv::test::chunk_kinds(*host); }
  // Blocks until the resume has ended, so the assertions after it need no waiting. The job must
  // have a submit id, as it is dereferenced here.
  void resume(const GenJob& j) {
    qv::test::run_task(rt, resume_jimeng_job(ctx, deps, j, *j.submit_id));
  }
  // Returns while the resume is still going on. Callers have to wait on the lock's queue or on a
  // host event before they check anything.
  void spawn_resume(const GenJob& j) { rt.spawn(resume_jimeng_job(ctx, deps, j, *j.submit_id)); }

  qv::test::TestLibrary lib;
  Runtime rt{2, 2};
  std::shared_ptr<qv::test::RecordingHost> host = std::make_shared<qv::test::RecordingHost>();
  core::generation::GenerationContext ctx = qv::test::test_generation_context(lib, rt, host);
  std::shared_ptr<FakeDreaminaQueries> queries =
      std::make_shared<FakeDreaminaQueries>(lib.dir().path());
  core::generation::RunningJobRegistry registry;
  // A single permit, so at most one query holds the CLI. A test that takes it first can keep jobs
  // waiting for as long as it likes.
  std::shared_ptr<AsyncSemaphore> lock = AsyncSemaphore::create(1);
  JimengResumeDeps deps;
  fs::path picture;
  qv::test::ScopedEnv cli{kDreaminaBinaryEnv, "/opt/fake/dreamina"};
};

TEST_F(Resume, ResultsAreRecordedAndTheJobFinished) {
  GenJob j = job("I", "image");
  queries->push({.files = {picture}});
  resume(j);

  EXPECT_EQ(row("I"), "done|-");
  // Finishing changes the status column, while the payload stored with the task still reads
  // "querying".
  EXPECT_EQ(lib.text("SELECT json_extract(payload,'$.status') FROM task_queue"), "querying");
  EXPECT_EQ(node("I"), "done|SUB-I");
  EXPECT_EQ(chunk_kinds(), (std::vector<std::string>{"recover_started", "done"}));
  const json started = host->payloads("codex://chunk")[0];
  EXPECT_EQ(started.size(), 12u);
  EXPECT_EQ(started["submit_id"], "SUB-I");
  // The key has to be present with a null value: operator[] on a const json must not be given a
  // missing key.
  EXPECT_TRUE(started["video_options"].is_null());
  const json done = host->payloads("codex://chunk")[1];
  EXPECT_EQ(done.size(), 7u);
  EXPECT_EQ(done["elapsed_ms"], 0);
  EXPECT_EQ(done["provider"], "jimeng");
  EXPECT_EQ(done["text"], "");
  EXPECT_EQ(done["session_id"], "SUB-I");  // no session of its own: the submit id
  EXPECT_EQ(done["images"].size(), 1u);
  EXPECT_EQ(done["images"][0], lib.text("SELECT store_path FROM assets"));
  EXPECT_EQ(lib.text("SELECT generation_session_id||'|'||source FROM assets"), "SUB-I|jimeng");
  EXPECT_EQ(lib.text("SELECT json_extract(payload,'$.provider')||'|'||json_extract(payload,"
                     "'$.session_id')||'|'||COALESCE(json_extract(payload,'$.prompt_raw'),'-') "
                     "FROM analyses"),
            "jimeng|SUB-I|-");
  EXPECT_EQ(host->payloads("library://assets-changed").size(), 1u);
  const auto changed = host->payloads("creative://changed");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back()["status"], "done");

  // An image query takes its waits from the options and the CLI from the environment.
  const auto calls = queries->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "result");
  EXPECT_EQ(calls[0].program, fs::path("/opt/fake/dreamina"));
  EXPECT_EQ(calls[0].submit_id, "SUB-I");
  EXPECT_EQ(calls[0].interval, ctx.timings.image_query_interval);
  // The attempts and the interval above belong to an image job, the only kind queried in this
  // test.
  EXPECT_EQ(calls[0].attempts, 30u);
  // A finished job has to leave the registry, or it would still look running and cancellable.
  EXPECT_FALSE(registry.contains("I"));
}

// The same queue text is read differently by media: "任务排队中" leaves an image job running with no
// error, but fails a video job. For images, a text without a pending marker, such as the login
// error, fails the job too.
TEST_F(Resume, PendingMarkersKeepOnlyAnImageJobRunning) {
  const struct {
    const char* media;
    const char* error;
    const char* row;
    const char* last_chunk;
  } cases[] = {
      {"image", "任务排队中", "running|-", "recover_polling"},
      {"image", "status querying", "running|-", "recover_polling"},
      {"image", "未下载到图片", "running|-", "recover_polling"},
      {"image", "账号未登录", "failed|即梦: 账号未登录", "error"},
      {"video", "任务排队中", "failed|即梦: 任务排队中", "error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "J" + std::to_string(++n);
    GenJob j = job(id, c.media);
    queries->push({.error = c.error});
    resume(j);
    EXPECT_EQ(row(id), c.row) << c.error;
    const auto last = host->payloads("codex://chunk").back();
    EXPECT_EQ(last["kind"], c.last_chunk) << c.error;
    // Polling and failing events both carry the prefixed query error, although only a failure
    // writes it to the task row.
    EXPECT_EQ(last["message"], std::string("即梦: ") + c.error);
    EXPECT_EQ(last.size(), 3u);
    if (std::string(c.last_chunk) == "error") EXPECT_EQ(node(id), "failed|SUB-" + id);
  }
}

// The test holds the only permit, so the video job is stuck in the lock's queue when the cancel
// arrives.
TEST_F(Resume, AVideoWaitingForTheCliPermitCanBeCancelledAndLeavesTheQueue) {
  auto held = lock->try_acquire();
  ASSERT_TRUE(held);
  GenJob j = job("V", "video");
  spawn_resume(j);
  ASSERT_TRUE(qv::test::eventually([&] { return lock->waiting() == 1; }));
  // Getting a handle here shows that the job registers itself before it has the permit, which is
  // what makes a waiting job cancellable.
  auto handle = registry.unregister_running_job("V");
  ASSERT_TRUE(handle);
  handle->fire();
  ASSERT_TRUE(
      host->wait_for_event("codex://chunk", [](const json& c) { return c["kind"] == "error"; }));
  // The cancelled waiter must be gone from the queue, otherwise a later release could hand the
  // permit to a job that has ended.
  EXPECT_EQ(lock->waiting(), 0u);
  EXPECT_TRUE(queries->calls().empty());
  EXPECT_EQ(row("V"), "cancelled|-");
}

TEST_F(Resume, QueriesTakeTheCliPermitInArrivalOrder) {
  GenJob a = job("A", "image");
  GenJob b = job("B", "image");
  queries->push({.error = "排队"});
  auto held = lock->try_acquire();
  // B is spawned only once A is seen waiting. With several runtime threads, spawning both at once
  // would leave their order open.
  spawn_resume(a);
  ASSERT_TRUE(qv::test::eventually([&] { return lock->waiting() == 1; }));
  spawn_resume(b);
  ASSERT_TRUE(qv::test::eventually([&] { return lock->waiting() == 2; }));
  // Lets A in, and B after A has given the permit back.
  held.release();
  ASSERT_TRUE(host->wait_until([](const auto& events) {
    int polling = 0;
    // value() with a default copes with events that have no "kind"; the comparison adds 1 for each
    // polling event.
    for (const auto& e : events) polling += e.payload.value("kind", "") == "recover_polling";
    return polling == 2;
  }));
  const auto calls = queries->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].submit_id, "SUB-A");
  EXPECT_EQ(calls[1].submit_id, "SUB-B");
}

TEST_F(Resume, AnAgentsJobIsFinishedWithoutTellingTheCanvas) {
  GenJob j = job("G", "image");
  // Set on the job in memory after its row was stored, so the resume has to take the flag from the
  // job it is given. The task row is still finished, but "recover_started" and the canvas change
  // are left out.
  j.internal_agent = true;
  queries->push({.files = {picture}});
  resume(j);
  EXPECT_EQ(row("G"), "done|-");
  EXPECT_EQ(chunk_kinds(), (std::vector<std::string>{"done"}));
  EXPECT_TRUE(host->payloads("creative://changed").empty());
}

TEST_F(Resume, ARecordingFailureFailsTheJobWithItsText) {
  GenJob j = job("R", "image");
  ctx.data_folder = std::make_shared<core::file_workspace::FileWorkspaceState>(
      lib.dir() / "fw.json", lib.dir() / "files", core::file_workspace::FileWorkspaceConfig{});
  lib.exec(
      "PRAGMA foreign_keys=OFF; UPDATE task_queue SET project_id=NULL; DELETE FROM "
      "projects; PRAGMA foreign_keys=ON;");
  queries->push({.files = {picture}});
  resume(j);
  // The recording error is stored as it is, without the "即梦: " prefix that query errors get.
  EXPECT_EQ(row("R"), "failed|目标项目已不存在");
  EXPECT_EQ(host->payloads("codex://chunk").back()["message"], "目标项目已不存在");
}

}  // namespace
}  // namespace qv::providers::dreamina
