// A redacted report of one remote Dreamina task for a stalled or failed generation: the CLI's
// answers to a result query and a list query, and the lines about the task in the CLI's own
// logs. Saved under the data folder's diagnostics/dreamina.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/dreamina/dreamina_run.h"
#include "support/clock.h"

namespace qv::providers::dreamina {

inline constexpr std::size_t kLogFilesRead = 24;
inline constexpr std::uint64_t kLogTailBytes = 512 * 1024;
inline constexpr std::size_t kLogEntryLimit = 60;

// The CLI's log folder in the private profile: cli-profiles/dreamina/.dreamina_cli/logs.
std::filesystem::path dreamina_log_dir(const std::filesystem::path& app_data_dir);

// A regular file (not a folder, not a link) whose name is "dreamina.log." followed by at least
// one more byte.
bool is_dreamina_log_file(const std::filesystem::directory_entry& entry);

// The log files of `folder` (none when it cannot be listed), in listing order.
std::vector<std::filesystem::path> list_recent_logs(const std::filesystem::path& folder);

// Scans the last 512 KiB of the 24 greatest-named log files, greatest first, for lines with the
// word "submit_id=<id>": {"entries", "limit_reached"} (+ "scan_limit" when the 60-entry limit was
// not reached). Blocking; never fails.
nlohmann::json read_dreamina_logs(const std::filesystem::path& log_dir, std::string_view submit_id);

// One CLI query within `limit` as a report entry: {command, exit_code, response, stderr,
// stdout_unparsed}, or {command, query_error} when it did not start or timed out. Never fails.
boost::asio::awaitable<nlohmann::json> query_dreamina_diagnostic(
    const std::filesystem::path& cli, const std::vector<std::string>& args,
    std::chrono::milliseconds limit);

// The report; saved to <app_data>/diagnostics/dreamina/<id>.json when `app_data` is given, with
// "saved_path" or "save_error" added to the reply only. Jimeng errors: "无效的即梦任务编号",
// "未检测到即梦 CLI". "queried_at" is what `clock` reads when the queries are done.
boost::asio::awaitable<Result<nlohmann::json>> dreamina_task_diagnostics(
    const std::string& submit_id, std::optional<std::filesystem::path> app_data,
    DreaminaLimits limits, const Clock& clock);

}  // namespace qv::providers::dreamina
