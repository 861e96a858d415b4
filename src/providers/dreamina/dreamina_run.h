// Running the Dreamina CLI under a time limit and reading the task object it prints.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_process.h"
#include "providers/dreamina/dreamina_output.h"
#include "support/app_error.h"

namespace qv::providers::dreamina {

// Every limit of a CLI run and the waits between polls. Tests shorten them.
struct DreaminaLimits {
  std::chrono::milliseconds task{std::chrono::seconds(180)};        // submit, query_result
  std::chrono::milliseconds diagnostic{std::chrono::seconds(35)};   // the diagnostics queries
  std::chrono::milliseconds query{std::chrono::seconds(30)};        // credit and help queries
  std::chrono::milliseconds short_run{std::chrono::seconds(30)};    // version, login probe, logout
  std::chrono::milliseconds headless{std::chrono::seconds(20)};     // login --headless
  std::chrono::milliseconds check_login{std::chrono::seconds(90)};  // login checklogin
  std::chrono::milliseconds poll_wait{std::chrono::seconds(10)};    // between result queries
};

// How one run ended. A run past its limit was killed with the launcher's whole process group.
struct DreaminaRun {
  enum class End { kExited, kStartFailed, kTimedOut };
  End end = End::kExited;
  std::optional<AppError> start_error;  // kStartFailed
  platform::CapturedOutput output;      // kExited: status and both streams (raw bytes)

  bool exited() const { return end == End::kExited; }
  bool ok() const { return exited() && output.status.success(); }
};

// dreamina_command for `cli` with `args` in the private profile of this program's data folder,
// the profile folder made (0700: the CLI keeps its login there in files). Fails with Other
// "app data directory" without a data folder, or the folder's Io error.
Result<platform::ProcessOptions> dreamina_process(const std::filesystem::path& cli,
                                                  const std::vector<std::string>& args);

// Runs `cli` through dreamina_command (private profile, made 0700) with `args`, both output
// streams piped and drained together, standard input from /dev/null, within `limit`. Dropping
// the awaiting task ends the launcher and the CLI. A missing application data folder counts as
// a start failure.
boost::asio::awaitable<DreaminaRun> run_dreamina(const std::filesystem::path& cli,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::milliseconds limit);

// The Jimeng error of a run that did not exit: `start_failed` followed by the start failure's
// text, or `timed_out`; nothing for a run that exited.
std::optional<AppError> run_failure(const DreaminaRun& run, std::string_view start_failed,
                                    std::string_view timed_out);

// A limit as messages name it: whole seconds and "s" ("180s").
std::string limit_text(std::chrono::milliseconds limit);

// A new folder path "<prefix><ULID>" in the system's temporary folder (not created). An unusable
// temporary folder shows when the folder is made.
std::filesystem::path new_download_folder(std::string_view prefix);

// One task command run within `limit` (180 s in the product) and read as above; a start failure
// is "启动 dreamina 失败：…", the limit "dreamina 单次命令超时；已提交任务可重新取回".
boost::asio::awaitable<Result<nlohmann::json>> parse_dreamina_task(
    const std::filesystem::path& cli, const std::vector<std::string>& args,
    std::chrono::milliseconds limit = std::chrono::seconds(180));

inline constexpr char kTaskTimedOut[] = "dreamina 单次命令超时；已提交任务可重新取回";

}  // namespace qv::providers::dreamina
