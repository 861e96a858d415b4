/*
 * Builds a diagnostic report about one submitted task from two CLI queries and the CLI's log
 * files. dreamina_task_diagnostics checks the id, runs both queries side by side, then scans the
 * logs on a blocking worker and finally saves the report if a data folder is given. Failed
 * queries, log reads and saves become fields of the report, so one missing source does not cost
 * the others. CLI output and log lines pass through the redaction functions before they enter the
 * report.
 */
#include "providers/dreamina/task_diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "providers/cli/system_error.h"
#include "providers/dreamina/dreamina_account.h"
#include "providers/dreamina/dreamina_cli.h"
#include "providers/dreamina/redact.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/runtime.h"
#include "support/time.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::providers::dreamina {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr char kNotice[] =
    "仅查询原任务。未返回具体错误码时，不能据通用失败判断尺寸、审核或余额；credit_count "
    "不等同扣费/退款流水。提示词、链接及认证字段已隐藏。";
// Spells out kLogFilesRead and kLogTailBytes for the reader; changing either constant means
// changing this text as well.
constexpr char kScanLimit[] = "最近 24 个日志文件，每个末尾 512 KiB";
constexpr std::string_view kHistoryMarker = "[QueryResult] history:";

// Returns up to the last kLogTailBytes of a file, or nothing when it cannot be opened, measured or
// read. The caller skips such a file and goes on.
std::optional<std::string> read_tail(const fs::path& file) {
  const int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A 600 KiB file is read from offset 88 KiB; one of 512 KiB or less is read from the start. The
  // first line of a tail can therefore be a fragment.
  const std::uint64_t from = size > kLogTailBytes ? size - kLogTailBytes : 0;
  std::string bytes(size - from, '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop continues at from + got until the
  // buffer is full.
  while (got < bytes.size()) {
    auto n = files::pread_up_to(fd.get(), bytes.data() + got, bytes.size() - got,
                                static_cast<off_t>(from + got));
    if (!n) return std::nullopt;
    // End of file before the buffer is full means the file shrank after fstat; the resize below
    // then drops the unfilled zero bytes.
    if (*n == 0) break;
    got += *n;
  }
  bytes.resize(got);
  return bytes;
}

// Compares whole words, so a search for "submit_id=12" does not accept a line with
// "submit_id=123".
bool names_task(std::string_view line, std::string_view word) {
  for (auto w : text::split_white_space(line)) {
    if (w == word) return true;
  }
  return false;
}

nlohmann::json log_entry(const std::string& file, std::string_view line) {
  // The text after the marker is kept as structured JSON when it parses; otherwise the whole line,
  // marker included, is stored as redacted text.
  if (const auto at = line.find(kHistoryMarker); at != std::string_view::npos) {
    const auto rest = text::trim_white_space(line.substr(at + kHistoryMarker.size()));
    if (auto v = json::parse_json(rest)) {
      return {{"file", file}, {"history", redact_json_value(*v)}};
    }
  }
  return {{"file", file}, {"message", redact_text(line)}};
}

}  // namespace

fs::path dreamina_log_dir(const fs::path& app_data_dir) {
  return dreamina_profile_dir(app_data_dir) / ".dreamina_cli" / "logs";
}

bool is_dreamina_log_file(const fs::directory_entry& entry) {
  // The bare prefix "dreamina.log." is no log file: something must follow it.
  constexpr std::string_view kPrefix = "dreamina.log.";
  const std::string name = entry.path().filename().string();
  if (!name.starts_with(kPrefix) || name.size() <= kPrefix.size()) return false;
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link to a regular file is refused.
  const auto status = entry.symlink_status(ec);
  return !ec && fs::is_regular_file(status);
}

std::vector<fs::path> list_recent_logs(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // The error_code overloads keep a folder error from throwing; the loop stops there and the files
  // found so far are returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_dreamina_log_file(*it)) out.push_back(it->path());
  }
  return out;
}

nlohmann::json read_dreamina_logs(const fs::path& log_dir, std::string_view submit_id) {
  auto files = list_recent_logs(log_dir);
  // Directory order is unspecified, so sorting by name must come before the cut to kLogFilesRead
  // to make the choice of files repeatable.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  if (files.size() > kLogFilesRead) files.resize(kLogFilesRead);
  const std::string word = "submit_id=" + std::string(submit_id);
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& file : files) {
    const auto bytes = read_tail(file);
    if (!bytes) continue;
    // Repaired before the search because the tail can begin inside a multi-byte character, and a
    // JSON dump throws on invalid UTF-8 by default.
    const std::string text = text::to_valid_utf8_lossy(*bytes);
    const std::string name = file.filename().string();
    std::string_view all = text;
    // Only lines that hold the word at all are split into words.
    for (auto at = all.find(word); at != std::string_view::npos; at = all.find(word, at)) {
      const auto start = all.rfind('\n', at);
      const auto begin = start == std::string_view::npos ? 0 : start + 1;
      auto end = all.find('\n', at);
      if (end == std::string_view::npos) end = all.size();
      auto line = all.substr(begin, end - begin);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (names_task(line, word)) {
        entries.push_back(log_entry(name, line));
        // Checked after the push, so the flag means that the last allowed entry was stored, not
        // that further matches exist.
        if (entries.size() >= kLogEntryLimit) {
          return {{"entries", std::move(entries)}, {"limit_reached", true}};
        }
      }
      at = end;
    }
  }
  return {{"entries", std::move(entries)}, {"limit_reached", false}, {"scan_limit", kScanLimit}};
}

asio::awaitable<nlohmann::json> query_dreamina_diagnostic(const fs::path& cli,
                                                          const std::vector<std::string>& args,
                                                          std::chrono::milliseconds limit) {
  // The label goes into JSON that is later dumped, so a first argument that is not valid UTF-8 is
  // replaced by "query".
  const std::string label =
      args.empty() || !text::is_valid_utf8(args[0]) ? std::string("query") : args[0];
  const DreaminaRun run = co_await run_dreamina(cli, args, limit);
  switch (run.end) {
    case DreaminaRun::End::kStartFailed:
      co_return nlohmann::json{
          {"command", label},
          {"query_error", redact_text(cli::system_error_text(*run.start_error))}};
    case DreaminaRun::End::kTimedOut:
      co_return nlohmann::json{{"command", label}, {"query_error", "查询超时，远端状态未确认"}};
    case DreaminaRun::End::kExited:
      break;
  }
  const std::string out = text::to_valid_utf8_lossy(run.output.out);
  const std::string err = text::to_valid_utf8_lossy(run.output.err);
  const JsonTail tail = read_json_tail(out, "{[");
  // Parsed output goes into "response"; otherwise the redacted output goes into "stdout_unparsed".
  // A nonzero exit code does not prevent either, so answers printed by a failing command are kept.
  const bool read = tail.kind == JsonTail::Kind::kValue;
  co_return nlohmann::json{
      {"command", label},
      {"exit_code", exit_code_of(run.output.status)},
      {"response", read ? redact_json_value(tail.value) : nlohmann::json(nullptr)},
      {"stderr", redact_text(err)},
      {"stdout_unparsed", read ? nlohmann::json(nullptr) : nlohmann::json(redact_text(out))}};
}

asio::awaitable<Result<nlohmann::json>> dreamina_task_diagnostics(const std::string& submit_id,
                                                                  std::optional<fs::path> app_data,
                                                                  DreaminaLimits limits,
                                                                  const Clock& clock) {
  // Must stay ahead of everything else, since the id becomes a CLI argument and, further down, a
  // file name.
  if (!is_valid_submit_id(submit_id)) co_return fail(AppError::jimeng(kInvalidSubmitId));
  const auto cli = find_dreamina_binary();
  if (!cli) co_return fail(AppError::jimeng("未检测到即梦 CLI"));
  const std::vector<std::string> result_args = {"query_result", "--submit_id", submit_id};
  const std::vector<std::string> list_args = {"list_task", "--submit_id", submit_id, "--limit",
                                              "1"};
  // The && operator awaits both queries concurrently, so the wait is about one limit instead of
  // two. Results come back in operand order.
  auto [result_query, list_query] =
      co_await (query_dreamina_diagnostic(*cli, result_args, limits.diagnostic) &&
                query_dreamina_diagnostic(*cli, list_args, limits.diagnostic));

  nlohmann::json logs;
  // An exception from the scan is turned into a log entry here, so the query answers already
  // collected are not lost.
  try {
    logs = co_await run_blocking([&] {
      // Without a data folder the empty path cannot be listed, which gives an empty entry list and
      // keeps the report's shape the same.
      return app_data ? read_dreamina_logs(dreamina_log_dir(*app_data), submit_id)
                      : read_dreamina_logs({}, submit_id);
    });
  } catch (const std::exception& e) {
    logs = {{"read_error", e.what()}};
  }

  nlohmann::json report = {{"list_task", std::move(list_query)},
                           {"local_cli_logs", std::move(logs)},
                           {"notice", kNotice},
                           {"queried_at", timeutil::format_rfc3339_utc(
                                              clock.unix_seconds(), timeutil::UtcMark::PlusZero)},
                           {"query_result", std::move(result_query)},
                           {"submit_id", submit_id}};
  if (!app_data) co_return report;
  const fs::path folder = *app_data / "diagnostics" / "dreamina";
  const fs::path file = folder / (submit_id + ".json");
  auto saved = co_await run_blocking([&]() -> Result<void> {
    std::error_code ec;
    // An existing folder is no error here, so repeated reports for a task reach the write below.
    fs::create_directories(folder, ec);
    if (ec) return fail(AppError::io(ec));
    return files::atomic_write_file_unique_tmp(files::real_file_env(), file, report.dump(2));
  });
  if (saved) {
    report["saved_path"] = file.string();
  } else {
    // A failed save still returns the full report, with the reason attached.
    report["save_error"] = cli::system_error_text(saved.error());
  }
  co_return report;
}

}  // namespace qv::providers::dreamina
