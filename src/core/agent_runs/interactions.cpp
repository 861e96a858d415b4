/*
 * Sends the user's decision on a run to the cloud and brings the local row up to date. The four
 * commands share one path: build an action body, send it, then refresh the run, and a failed send
 * stops before the refresh. Feedback goes one step further and writes its action into the row
 * itself under a transaction, then draws the run. Text input is trimmed and measured before
 * anything is sent, so bad input costs no network call.
 */
#include "core/agent_runs/interactions.h"

#include "core/agent_runs/checkpoints.h"
#include "core/agent_runs/refresh.h"
#include "core/agent_runs/run_projection.h"
#include "support/unicode.h"

namespace qv::core::agent_runs {
namespace {

using boost::asio::awaitable;

// Sends the action (its reply is discarded), then refreshes the run.
awaitable<Result<CloudAgentRunRecord>> act_then_refresh(db::Database& db, AgentRunFunction& cloud,
                                                        nlohmann::json body, std::string context,
                                                        std::string run_id) {
  auto sent = co_await cloud.call(std::move(body), std::move(context));
  // A failed send returns here with no refresh. An error from the refresh below is different: the
  // action has already reached the cloud by then, so an error does not prove that nothing
  // happened.
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return co_await refresh_cloud_agent_run(db, cloud, std::move(run_id));
}

// MAX keeps updated_at from moving back when the clock is behind the stored value.
constexpr std::string_view kFeedbackSql =
    "UPDATE cloud_agent_runs SET feedback_action=?2,updated_at=MAX(updated_at,?3) WHERE run_id=?1";

}  // namespace

awaitable<Result<CloudAgentRunRecord>> decide_cloud_agent_approval(db::Database& db,
                                                                   AgentRunFunction& cloud,
                                                                   std::string run_id,
                                                                   std::string approval_id,
                                                                   bool approve) {
  // Both decisions take the same path and differ in the action word and in the error context.
  nlohmann::json body = {{"action", approve ? "approve" : "reject"}, {"approvalId", approval_id}};
  co_return co_await act_then_refresh(db, cloud, std::move(body),
                                      approve ? "批准 Agent 计划失败" : "拒绝 Agent 计划失败",
                                      std::move(run_id));
}

awaitable<Result<CloudAgentRunRecord>> answer_cloud_agent_clarification(
    db::Database& db, AgentRunFunction& cloud, std::string run_id, std::string clarification_id,
    std::string context_hash, std::string answer) {
  const std::string trimmed(text::trim_white_space(answer));
  // The limit counts characters, not bytes: 240 Chinese characters of three UTF-8 bytes each take
  // 720 bytes and still pass. The trimmed text is both what is measured and what is sent.
  const std::size_t n = text::scalar_count(trimmed);
  if (n < 1 || n > 240) co_return fail(AppError::other("Agent 澄清答案无效"));
  nlohmann::json body = {{"action", "answer_clarification"},
                         {"answer", trimmed},
                         {"clarificationId", clarification_id},
                         {"contextHash", context_hash}};
  co_return co_await act_then_refresh(db, cloud, std::move(body), "提交 Agent 澄清答案失败",
                                      std::move(run_id));
}

awaitable<Result<CloudAgentRunRecord>> cancel_cloud_agent_run(db::Database& db,
                                                              AgentRunFunction& cloud,
                                                              std::string run_id) {
  nlohmann::json body = {{"action", "cancel"}, {"runId", run_id}};
  co_return co_await act_then_refresh(db, cloud, std::move(body), "取消 Agent Run 失败",
                                      std::move(run_id));
}

awaitable<Result<CloudAgentRunRecord>> send_cloud_agent_feedback(db::Database& db,
                                                                 AgentRunFunction& cloud,
                                                                 std::string run_id,
                                                                 std::string feedback_action,
                                                                 std::optional<std::string> text) {
  if (feedback_action != "accept" && feedback_action != "retry") {
    co_return fail(AppError::other("Agent 反馈动作无效"));
  }
  // Missing text becomes an empty string, which is allowed here, unlike an empty clarification
  // answer.
  const std::string trimmed = text ? std::string(text::trim_white_space(*text)) : std::string();
  if (text::scalar_count(trimmed) > 2000) {
    co_return fail(AppError::other("Agent 反馈最多 2000 个字符"));
  }
  nlohmann::json body = {{"action", "result_feedback"},
                         {"feedbackAction", feedback_action},
                         {"runId", run_id},
                         {"text", trimmed}};
  auto refreshed =
      co_await act_then_refresh(db, cloud, std::move(body), "提交 Agent 结果反馈失败", run_id);
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  // Recorded after the refresh, so that the feedback is written over the newest row.
  co_return record_cloud_agent_feedback(db, *refreshed, feedback_action);
}

Result<CloudAgentRunRecord> record_cloud_agent_feedback(db::Database& db,
                                                        const CloudAgentRunRecord& refreshed,
                                                        const std::string& feedback_action) {
  CloudAgentRunRecord row;
  {
    auto conn = db.lock();
    // The write lock is taken before the row is read, so the status tested below is still the
    // stored one when the update runs.
    auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
    auto stored = QV_TRY(load_cloud_agent_run(conn, refreshed.run_id));
    QV_TRY(check_cloud_agent_run_identity(stored, refreshed));
    // A finished run is not marked with feedback that was meant for another outcome. Stored
    // `cancelled` against refreshed `succeeded` skips the update, while `succeeded` on both sides,
    // or a stored status that is not terminal, lets it through.
    if (!(is_terminal_status(stored.status) && stored.status != refreshed.status)) {
      QV_TRY(
          conn.execute(kFeedbackSql, refreshed.run_id, feedback_action, db.clock().unix_seconds()));
    }
    // Loaded in both cases, so after a skipped update the caller gets the other writer's row and
    // no error.
    row = QV_TRY(load_cloud_agent_run(conn, refreshed.run_id));
    QV_TRY(tx.commit());
  }
  // Runs after the commit with the connection released; a drawing error is returned, but the
  // feedback stays stored.
  QV_TRY(project_agent_run(db, row));
  return row;
}

}  // namespace qv::core::agent_runs
