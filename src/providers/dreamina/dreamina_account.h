// The Dreamina CLI's health (installed, logged in) with a short-lived cache, and the account
// queries: remaining credit and one task's credit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/generation/submit_id.h"
#include "providers/cli/cli_health.h"
#include "providers/dreamina/dreamina_run.h"
#include "support/app_error.h"

namespace qv::providers::dreamina {

inline constexpr char kDreaminaInstallHint[] =
    "未检测到 dreamina CLI（运行 curl -s https://jimeng.jianying.com/cli | bash 安装）";
inline constexpr char kDreaminaNotLoggedIn[] = "Quorvelle 的即梦未登录，请在设置中登录";
inline constexpr std::chrono::seconds kHealthLifetime{120};

// The last health record with the monotonic instant it was computed. One lock per read, write
// or clear, never held across a CLI run.
class DreaminaHealthCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit DreaminaHealthCache(Clock now = &std::chrono::steady_clock::now)
      : now_(std::move(now)) {}

  // The record while its age in whole seconds is below `lifetime`.
  std::optional<cli::CliHealth> fresh(std::chrono::seconds lifetime = kHealthLifetime) const;
  // Stores `health` with the current instant and gives it back.
  cli::CliHealth remember(cli::CliHealth health);
  void clear();

 private:
  Clock now_;
  mutable std::mutex mu_;
  std::optional<std::pair<cli::CliHealth, std::chrono::steady_clock::time_point>> slot_;
};

// True when `user_credit` exits 0 within the limit and prints "total_credit", "user_id" or
// "vip_level". Every failure reads as no login.
boost::asio::awaitable<bool> parse_dreamina_user(const std::filesystem::path& cli,
                                                 DreaminaLimits limits);

// Installed and logged in. Unless `force`, a cached record younger than 120 s answers without
// starting anything; every computed record is stored. Never fails.
boost::asio::awaitable<cli::CliHealth> dreamina_health(DreaminaHealthCache& cache, bool force,
                                                       DreaminaLimits limits);

// Runs the CLI with `args` within the query limit; its standard output (lossy UTF-8). Jimeng
// errors: CLI missing, time-out, no start, non-zero exit.
boost::asio::awaitable<Result<std::string>> query_dreamina_credit(
    const std::vector<std::string>& args, DreaminaLimits limits);

// The first JSON value from the first "{" or "[" of `text`, what follows ignored.
Result<nlohmann::json> parse_json_tail(std::string_view text);

// The credit_count of the task record whose submit_id is `submit_id` (depth-first, first task
// record met decides its own subtree), or nothing.
std::optional<double> parse_task_credit(const nlohmann::json& value, std::string_view submit_id);

// The submit-id check every store and CLI call of a task shares.
using core::generation::is_valid_submit_id;
using core::generation::kInvalidSubmitId;

boost::asio::awaitable<Result<double>> dreamina_credit_balance(DreaminaLimits limits);
boost::asio::awaitable<Result<std::optional<double>>> dreamina_task_credit(
    const std::string& submit_id, DreaminaLimits limits);

}  // namespace qv::providers::dreamina
