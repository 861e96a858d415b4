/*
 * Runs the begin, complete and end steps of one generation job against a scratch library and reads
 * back the queue row, the prompt card and the diagnostic attempt. The fixture records the attempt
 * first and gives the same ids to the job, the projection request and the outputs, so what the
 * steps write can be matched up. A job is begun before it is completed or ended. Triggers that
 * abort one chosen write play the part of a late database failure, and the tests then look at what
 * the step's other writes left behind.
 */
#include "core/generation/job_steps.h"

#include <gtest/gtest.h>

#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/test_library.h"
#include "core/generation/diagnostics.h"

namespace qv::core::generation {
namespace {

using nlohmann::json;

class JobSteps : public ::testing::Test {
 protected:
  JobSteps() {
    lib.add_project("P");
    lib.add_thread("P", "T");
    attempt = record_generation_diagnostic(lib.db(), json{{"jobId", "J"}}).value();
    job.id = "J";
    job.provider = "codex-cli";
    job.set_status(JobStatus::kRunning);
    job.prompt = "画一只猫";
    job.applied_prompt = "画一只猫";
    job.conversation_id = "C";
    job.project_id = "P";
    job.thread_id = "T";
    job.turn_key = "K";
    job.turns = json::array();
    job.created_at = 100;
    job.started_at = 100;
  }
  // This body runs before any member is destroyed, so the runtime stops while ctx and lib still
  // exist. Left to the members alone, ctx would go before rt.
  ~JobSteps() override { rt.shutdown(); }

  // The prompt is taken from the job at the time of the call, so change the job first. "S" is the
  // session that begin links to conversation "C".
  JobBeginning beginning() {
    canvas::GenerationProjectionRequest r;
    r.project_id = "P";
    r.thread_id = "T";
    r.generation_conversation_id = "C";
    r.job_id = "J";
    r.turn_key = "K";
    r.prompt = job.prompt;
    return JobBeginning{attempt, "S", std::move(r)};
  }
  // Copies the job as it stands now and writes a new picture file. The session id is left unset;
  // tests that need one set it afterwards.
  GeneratedAssetsRequest outputs() {
    GeneratedAssetsRequest r;
    r.job = job;
    r.files = {test::write_photo(lib.dir() / "out" / "cat.png", 32, 32, 3, test::ImageFormat::Png)};
    return r;
  }
  // Status, error and the prompt card's status, or "-" for what is not there.
  std::string state() {
    // The missing row collapses to a single "-", so no row and no card reads "-|-", while a
    // running row without an error beside a running card reads "running|-|running".
    return lib.text(
        "SELECT COALESCE((SELECT status||'|'||COALESCE(error,'-') FROM task_queue WHERE id='J'),"
        "'-')||'|'||COALESCE((SELECT json_extract(payload_json,'$.status') FROM canvas_nodes "
        "WHERE kind='prompt'),'-')");
  }
  std::string phase() {
    return lib.text("SELECT phase FROM generation_diagnostics WHERE attempt_id='" + attempt + "'");
  }

  test::TestLibrary lib;
  Runtime rt{1, 1};
  // Built from lib and rt, so it must stay declared below both.
  GenerationContext ctx =
      test::test_generation_context(lib, rt, std::make_shared<test::RecordingHost>());
  std::string attempt;
  GenJob job;
};

TEST_F(JobSteps, BeginWritesTheRowTheLinkAndTheCardTogether) {
  auto begun = begin_generation_job(lib.db(), job, beginning());
  ASSERT_TRUE(begun) << format_app_error(begun.error());
  // A failed conversation link is reported inside a successful result, so checking begun alone
  // would miss it.
  EXPECT_FALSE(begun->link_error);
  EXPECT_EQ(state(), "running|-|running");
  EXPECT_EQ(phase(), "provider");
  EXPECT_EQ(lib.text("SELECT conversation_id FROM generation_conversations WHERE session_id='S'"),
            "C");
}

// A turn that cannot be drawn is the job's failure, kept on its row; nothing is drawn.
TEST_F(JobSteps, AProjectionFailureLeavesAFailedRowAndNoCard) {
  auto b = beginning();
  // Only the projection names the missing thread; the job itself still says "T".
  b.projection->thread_id = "gone";
  auto begun = begin_generation_job(lib.db(), job, b);
  ASSERT_FALSE(begun);
  const std::string error = format_app_error(begun.error());
  EXPECT_EQ(error, "not found: active creative thread gone in project P");
  // The call returns the error and the row keeps the same text, so the failed row was stored even
  // though the step did not succeed.
  EXPECT_EQ(state(), "failed|" + error + "|-");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes"), 0);
  EXPECT_EQ(phase(), "task_setup");
}

// A write that fails late in a step takes the step's earlier writes with it: no row without its
// card, no "done" without the output cards.
TEST_F(JobSteps, AFailureInsideAStepLeavesNothingOfItHalfWritten) {
  // RAISE(ABORT) undoes only the statement that fired the trigger. The row, the card and the link
  // disappear only if the step rolls back its whole transaction.
  lib.exec(
      "CREATE TRIGGER refuse_provider BEFORE UPDATE OF phase ON generation_diagnostics "
      "WHEN NEW.phase='provider' BEGIN SELECT RAISE(ABORT,'refused'); END");
  auto begun = begin_generation_job(lib.db(), job, beginning());
  ASSERT_FALSE(begun);
  EXPECT_EQ(format_app_error(begun.error()), "db: refused");
  // Unlike a projection failure, a refused write leaves no failed row behind.
  EXPECT_EQ(state(), "-|-");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM generation_conversations"), 0);
  EXPECT_EQ(phase(), "ipc");

  lib.exec("DROP TRIGGER refuse_provider");
  // The same job id can begin again once the trigger is gone, which a leftover row or card could
  // have hindered.
  ASSERT_TRUE(begin_generation_job(lib.db(), job, beginning()));
  // Counted after begin, so that any output card surviving the refused completion shows up as a
  // difference.
  const auto cards = lib.count("SELECT COUNT(*) FROM canvas_nodes");
  lib.exec(
      "CREATE TRIGGER refuse_done BEFORE UPDATE OF status ON task_queue "
      "WHEN NEW.status='done' BEGIN SELECT RAISE(ABORT,'refused'); END");
  auto out = outputs();
  auto completed = complete_generation_job(ctx, attempt, out, "th-1");
  ASSERT_FALSE(completed);
  EXPECT_EQ(format_app_error(completed.error()), "db: refused");
  EXPECT_EQ(state(), "running|-|running");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes"), cards);
  // The ingested asset stays: the files were copied before the step's transaction.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
}

// What the outputs remember of the job is written with their cards and the row's status: a
// refused analysis leaves no conversation link or project membership either.
TEST_F(JobSteps, TheOutputsRecordsAreWrittenWithTheirCards) {
  ASSERT_TRUE(begin_generation_job(lib.db(), job, beginning()));
  lib.exec(
      "CREATE TRIGGER refuse_meta BEFORE INSERT ON analyses BEGIN SELECT RAISE(ABORT,'refused'); "
      "END");
  auto out = outputs();
  // Begin linked session "S", so a link for "S2" can only come from the completion.
  out.session_id = "S2";
  auto completed = complete_generation_job(ctx, attempt, out, "th-1");
  ASSERT_FALSE(completed);
  EXPECT_EQ(format_app_error(completed.error()), "db: refused");
  EXPECT_EQ(state(), "running|-|running");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM generation_conversations WHERE session_id='S2'"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_edges WHERE kind='produced'"), 0);

  // The refused completion left its asset row in place, and the second try must still finish with
  // exactly one asset.
  lib.exec("DROP TRIGGER refuse_meta");
  out = outputs();
  out.session_id = "S2";
  completed = complete_generation_job(ctx, attempt, out, "th-1");
  ASSERT_TRUE(completed) << format_app_error(completed.error());
  ASSERT_EQ(completed->assets.size(), 1u);
  const std::string id = completed->assets[0].id;
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets WHERE project_id='P' AND asset_id='" +
                      id + "'"),
            1);
  EXPECT_EQ(lib.text("SELECT conversation_id FROM generation_conversations WHERE session_id='S2'"),
            "C");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses WHERE kind='generation_meta' AND asset_id='" +
                      id + "'"),
            1);
  EXPECT_EQ(state(), "done|-|done");
}

TEST_F(JobSteps, CompletePlacesTheOutputsMarksTheRowDoneAndClosesTheAttempt) {
  ASSERT_TRUE(begin_generation_job(lib.db(), job, beginning()));
  auto out = outputs();
  auto completed = complete_generation_job(ctx, attempt, out, "th-1");
  ASSERT_TRUE(completed) << format_app_error(completed.error());
  ASSERT_EQ(completed->assets.size(), 1u);
  EXPECT_FALSE(completed->phase_error);
  EXPECT_EQ(state(), "done|-|done");
  // The phase stays at the last stage reached; that the attempt is closed shows in its status
  // instead.
  EXPECT_EQ(phase(), "ingestion");
  EXPECT_EQ(
      lib.text("SELECT status FROM generation_diagnostics WHERE attempt_id='" + attempt + "'"),
      "done");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_edges WHERE kind='produced'"), 1);
  // The last argument of complete_generation_job ends up on the prompt card as the provider's
  // session id.
  EXPECT_EQ(lib.text("SELECT json_extract(payload_json,'$.provider_session_id') FROM canvas_nodes "
                     "WHERE kind='prompt'"),
            "th-1");
}

// Only the job's own cancel ends it as cancelled; any other reason is a failure with its text.
TEST_F(JobSteps, EndSettlesRowAndCardByTheReasonsKind) {
  struct Case {
    AppError reason;
    std::string state;
  };
  // The second reason carries the text "已取消" (cancelled) but is a codex error, so it must count as
  // a failure: the kind decides, not the wording. A true cancel stores no error text.
  const Case cases[] = {
      {AppError::cancelled(), "cancelled|-|cancelled"},
      {AppError::codex("已取消"), "failed|codex: 已取消|failed"},
      {AppError::other("模型罢工"), "failed|模型罢工|failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Every case reuses job "J" and the one attempt, so what the previous case left is cleared
    // before begin runs again.
    lib.exec("DELETE FROM task_queue");
    lib.exec("DELETE FROM canvas_edges");
    lib.exec("DELETE FROM canvas_nodes");
    lib.exec("UPDATE generation_diagnostics SET status='running'");
    ASSERT_TRUE(begin_generation_job(lib.db(), job, beginning()));
    ASSERT_TRUE(end_generation_job(lib.db(), job, c.reason));
    EXPECT_EQ(state(), c.state);
  }
}

}  // namespace
}  // namespace qv::core::generation
