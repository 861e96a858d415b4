// The generation request protocol of a card: the agent writes generation-requests/<id>.json,
// the page starts an ordinary generation job and answers with generation-responses/<id>.json,
// which the agent (or the --agent-wait-generation worker) reads.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::local_agents::virid_od {

inline constexpr std::size_t kMaxGenerationRequestBytes = 128000;

struct WorkflowGenerationRequest {
  std::string id;
  std::string prompt;
  std::vector<std::string> images;
  std::optional<std::string> ratio;
};

// Exactly the four keys ("ratio" may be missing); a shape error is a JSON error, a broken rule one
// of "Agent 生图请求 id 必须是 UUID", "Agent 生图 prompt 必须为 1–12000 字",
// "Agent 生图 images 必须使用绝对路径" (checked in that order).
Result<WorkflowGenerationRequest> read_generation_request(const nlohmann::json& value);
// {"id","prompt","images","ratio"} in this order, "ratio" null when absent.
nlohmann::ordered_json generation_request_json(const WorkflowGenerationRequest& request);

// The pending request of the card, nothing (no file, or answered with the same parameters), or
// an error ("Agent 生图请求过大", the rules, "Agent 生图请求使用相同 id 修改了参数").
Result<std::optional<WorkflowGenerationRequest>> validate_generation_request(
    const std::filesystem::path& card_folder, const std::string& request_id);

// Writes the response to the pending request when `generation` is that request; a repeated answer
// to an answered one writes nothing; else "Agent 生图请求在执行期间被修改" or
// "Agent 生图响应身份不匹配".
Result<void> answer_generation_request(files::FileEnv& env,
                                       const std::filesystem::path& card_folder,
                                       const std::string& request_id,
                                       const WorkflowGenerationRequest& generation,
                                       const nlohmann::json& response);

// {"status","images","error"} of the generation job, or nothing without such a row.
Result<std::optional<nlohmann::ordered_json>> generation_job_report(db::Database& db,
                                                                    const std::string& job_id,
                                                                    const std::string& turn_key);

}  // namespace qv::core::local_agents::virid_od
