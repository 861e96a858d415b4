// Readers of ComfyUI's queue and history replies. Pure and total: a missing or wrongly typed
// member reads as absent; what a job makes of the result is decided by the job run.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv::core::comfy {

// True when some entry of a "queue_running"/"queue_pending" list is an array whose element 1
// is exactly `prompt_id`.
bool queue_contains_prompt(const nlohmann::json* queue, std::string_view prompt_id);

// The first "execution_error" or "execution_interrupted" message of a "messages" array.
std::optional<nlohmann::json> find_execution_failure(const nlohmann::json* messages);

// "ComfyUI 生成失败：" + the message's exception text, or + "任务被中断" when it has none.
std::optional<std::string> comfy_failure_message(const std::optional<nlohmann::json>& message);

// The text, or "ComfyUI 生成失败" when there is none.
std::string comfy_failure_default_text(std::optional<std::string> text);

// Milliseconds from the prompt's "execution_start" to its "execution_success", as ComfyUI timed
// them; none when either is missing or out of order.
std::optional<std::uint64_t> parse_comfy_history_status(const nlohmann::json& entry,
                                                        std::string_view prompt_id);

// The output name when it can be fetched as the job's MP4: ends in ".mp4" (exact case) and holds
// no path separator.
std::optional<std::string> is_mp4_output(const std::optional<std::string>& name);

// The member `key` of an object, or nullptr.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);

}  // namespace qv::core::comfy
