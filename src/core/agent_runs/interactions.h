// The user's answers to a waiting run: approval, clarification, cancel and result feedback.
// Each checks its arguments locally, sends one action, then refreshes the run; feedback is also
// recorded in the row at once and drawn. The caller announces the returned run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/agent_runs/agent_run_function.h"
#include "core/agent_runs/run_record.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::agent_runs {

boost::asio::awaitable<Result<CloudAgentRunRecord>> decide_cloud_agent_approval(
    db::Database& db, AgentRunFunction& cloud, std::string run_id, std::string approval_id,
    bool approve);

// Other "Agent 澄清答案无效" unless the trimmed answer has 1 to 240 characters.
boost::asio::awaitable<Result<CloudAgentRunRecord>> answer_cloud_agent_clarification(
    db::Database& db, AgentRunFunction& cloud, std::string run_id, std::string clarification_id,
    std::string context_hash, std::string answer);

boost::asio::awaitable<Result<CloudAgentRunRecord>> cancel_cloud_agent_run(db::Database& db,
                                                                           AgentRunFunction& cloud,
                                                                           std::string run_id);

// Other "Agent 反馈动作无效" unless the action is exactly `accept` or `retry`, then
// "Agent 反馈最多 2000 个字符" for a longer trimmed text.
boost::asio::awaitable<Result<CloudAgentRunRecord>> send_cloud_agent_feedback(
    db::Database& db, AgentRunFunction& cloud, std::string run_id, std::string feedback_action,
    std::optional<std::string> text);

// The feedback written over the refreshed run `refreshed` in one immediate transaction (skipped
// when another writer stored a different terminal status), then drawn; the row as stored.
Result<CloudAgentRunRecord> record_cloud_agent_feedback(db::Database& db,
                                                        const CloudAgentRunRecord& refreshed,
                                                        const std::string& feedback_action);

}  // namespace qv::core::agent_runs
