/*
 * Answers whether the CLI is usable and what credit is left, by running it and reading what it
 * prints. The health path asks the cache first, then runs `version`, then `user_credit`, and
 * stores the verdict. The credit paths share one pipeline: run the query, cut the JSON out of the
 * output, then pick the number. Health folds every failure into an unhealthy record, while the
 * credit calls return errors.
 */
#include "providers/dreamina/dreamina_account.h"

#include "providers/dreamina/dreamina_cli.h"
#include "support/unicode.h"

namespace qv::providers::dreamina {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::optional<cli::CliHealth> DreaminaHealthCache::fresh(std::chrono::seconds lifetime) const {
  // The clock is read before the lock is taken, so the caller's clock function never runs under
  // the mutex.
  const auto now = now_();
  std::lock_guard lock(mu_);
  if (!slot_) return std::nullopt;
  // Truncation to whole seconds rounds the age down: with a lifetime of 120 s, a record aged 119.9
  // s counts as 119 and is still served, and one aged exactly 120 s is not.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - slot_->second);
  if (age >= lifetime) return std::nullopt;
  return slot_->first;
}

cli::CliHealth DreaminaHealthCache::remember(cli::CliHealth health) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  slot_.emplace(health, now);
  return health;
}

void DreaminaHealthCache::clear() {
  std::lock_guard lock(mu_);
  slot_.reset();
}

asio::awaitable<bool> parse_dreamina_user(const fs::path& cli, DreaminaLimits limits) {
  const std::vector<std::string> args{"user_credit"};
  const DreaminaRun run = co_await run_dreamina(cli, args, limits.short_run);
  if (!run.ok()) co_return false;
  const std::string out = text::to_valid_utf8_lossy(run.output.out);
  // The marks are looked for in the raw text, not in parsed JSON, so log lines around the answer
  // or a changed nesting do not read as a lost login.
  for (std::string_view mark : {"total_credit", "user_id", "vip_level"}) {
    if (out.find(mark) != std::string::npos) co_return true;
  }
  co_return false;
}

// No lock spans the runs, so two simultaneous calls may both start the CLI; the later one to
// finish leaves its record in the cache.
asio::awaitable<cli::CliHealth> dreamina_health(DreaminaHealthCache& cache, bool force,
                                                DreaminaLimits limits) {
  if (!force) {
    if (auto cached = cache.fresh()) co_return *cached;
  }
  // The install hint is the starting verdict, so it stands both when no CLI is found and when the
  // `version` run fails or times out. Only a working CLI gets as far as the login check.
  cli::CliHealth health = cli::CliHealth::unhealthy(kDreaminaInstallHint);
  if (const auto cli = find_dreamina_binary()) {
    // A hung CLI must not hang the check the pages run most often: the version run has a limit.
    const std::vector<std::string> args{"version"};
    const DreaminaRun version = co_await run_dreamina(*cli, args, limits.short_run);
    if (version.ok()) {
      const bool logged_in = co_await parse_dreamina_user(*cli, limits);
      health =
          logged_in ? cli::CliHealth::healthy() : cli::CliHealth::unhealthy(kDreaminaNotLoggedIn);
    }
  }
  co_return cache.remember(std::move(health));
}

asio::awaitable<Result<std::string>> query_dreamina_credit(const std::vector<std::string>& args,
                                                           DreaminaLimits limits) {
  const auto cli = find_dreamina_binary();
  if (!cli) co_return fail(AppError::jimeng("未检测到即梦 CLI，请在设置中安装"));
  const DreaminaRun run = co_await run_dreamina(*cli, args, limits.query);
  // The exit status is looked at only after this switch, for a run that really exited. None of the
  // messages here quotes the CLI's output.
  switch (run.end) {
    case DreaminaRun::End::kTimedOut:
      co_return fail(AppError::jimeng("即梦查询超时，请重试"));
    case DreaminaRun::End::kStartFailed:
      co_return fail(AppError::jimeng("无法启动即梦查询"));
    case DreaminaRun::End::kExited:
      break;
  }
  if (!run.output.status.success()) {
    co_return fail(AppError::jimeng("即梦查询失败，请检查网络或在设置中重新登录即梦"));
  }
  co_return text::to_valid_utf8_lossy(run.output.out);
}

Result<nlohmann::json> parse_json_tail(std::string_view text) {
  JsonTail tail = read_json_tail(text, "{[");
  switch (tail.kind) {
    case JsonTail::Kind::kNoStart:
      return fail(AppError::jimeng("即梦未返回有效数据"));
    case JsonTail::Kind::kEmpty:
    case JsonTail::Kind::kMalformed:
      return fail(AppError::jimeng("无法解析即梦数据，请更新官方 CLI"));
    case JsonTail::Kind::kValue:
      break;
  }
  // A member is not moved implicitly on return; without std::move the whole JSON tree would be
  // copied.
  return std::move(tail.value);
}

// Searching for "b" in [{"submit_id":"a",…},{"submit_id":"b","commerce_info":{"credit_count":5}}],
// the first record gives nothing, the loop goes on to its sibling, and the second gives 5.
std::optional<double> parse_task_credit(const nlohmann::json& value, std::string_view submit_id) {
  if (value.is_object()) {
    if (auto id = value.find("submit_id"); id != value.end()) {
      // An object with a submit_id is a task record and is not searched any deeper, even when the
      // id differs or the credit is missing. Types are tested before each read because the JSON
      // library throws on a mismatch.
      if (!id->is_string() || id->get_ref<const std::string&>() != submit_id) return std::nullopt;
      auto info = value.find("commerce_info");
      if (info == value.end() || !info->is_object()) return std::nullopt;
      auto count = info->find("credit_count");
      if (count == info->end() || !count->is_number()) return std::nullopt;
      return count->get<double>();
    }
    for (const auto& [k, v] : value.items()) {
      if (auto hit = parse_task_credit(v, submit_id)) return hit;
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    for (const auto& v : value) {
      if (auto hit = parse_task_credit(v, submit_id)) return hit;
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<double>> dreamina_credit_balance(DreaminaLimits limits) {
  const std::vector<std::string> args{"user_credit"};
  auto out = co_await query_dreamina_credit(args, limits);
  if (!out) co_return fail(out.error());
  auto value = parse_json_tail(*out);
  if (!value) co_return fail(value.error());
  // Only a top-level "total_credit" counts here; unlike the task lookup, nothing is searched for
  // in nested values.
  if (!value->is_object()) co_return fail(AppError::jimeng("即梦未返回剩余积分"));
  auto total = value->find("total_credit");
  if (total == value->end() || !total->is_number()) {
    co_return fail(AppError::jimeng("即梦未返回剩余积分"));
  }
  co_return total->get<double>();
}

asio::awaitable<Result<std::optional<double>>> dreamina_task_credit(const std::string& submit_id,
                                                                    DreaminaLimits limits) {
  // The id becomes a command-line argument, so it is checked before any process starts.
  if (!is_valid_submit_id(submit_id)) co_return fail(AppError::jimeng(kInvalidSubmitId));
  const std::vector<std::string> args{"list_task", "--submit_id", submit_id, "--limit", "1"};
  auto out = co_await query_dreamina_credit(args, limits);
  if (!out) co_return fail(out.error());
  auto value = parse_json_tail(*out);
  if (!value) co_return fail(value.error());
  // An empty optional is a success: the query worked but showed no credit for this task.
  co_return parse_task_credit(*value, submit_id);
}

}  // namespace qv::providers::dreamina
