// The result file a card agent writes: results/<id>.json in the card folder, one JSON object of
// at most 128,000 bytes, version 1 (a result) or 2 (a workflow-planning draft).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "support/app_error.h"

namespace qv::core::local_agents::virid_od {

inline constexpr std::size_t kMaxResultFileBytes = 128000;
inline constexpr std::size_t kMaxResultTextUnits = 16000;
inline constexpr std::size_t kMaxResultErrorUnits = 2000;

// Whether `value` is a valid result of `request_id` by every rule of the file.
bool is_valid_card_result(const nlohmann::json& value, std::string_view request_id);

// Nothing when the file's metadata cannot be read; the whole object when valid; else
// "Virid OD 返回文件过大", "Virid OD 结果标识或文本格式无效", an Io or a JSON error.
Result<std::optional<nlohmann::json>> read_card_result(const std::filesystem::path& card_folder,
                                                       std::string_view request_id);

// A result image name: 1..240 bytes, not "." or "..", no "/", "\", ":" or control character.
bool is_result_image_name(std::string_view name);

}  // namespace qv::core::local_agents::virid_od
