/*
 * Looks for remote image tasks with no local counterpart and announces them to the host.
 * scan_dreamina_orphans runs the steps in order: find the CLI, wait, list tasks, parse the
 * listing, read the locally known ids, keep the difference. The process run and the database read
 * block, so both go through run_blocking while the coroutine is suspended. A step that fails or
 * finds nothing ends the scan before the event is emitted.
 */
#include "providers/dreamina/orphan_scan.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/events.h"
#include "core/generation/dreamina_orphans.h"
#include "platform/process.h"
#include "providers/dreamina/dreamina_cli.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/unicode.h"

namespace qv::providers::dreamina {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto worker_log() { return log::logger("generation_worker"); }

// Counted in characters rather than bytes, so the cut cannot split a multi-byte sequence.
constexpr std::size_t kStderrChars = 300;

}  // namespace

Result<std::string> run_list_task(const fs::path& cli, const fs::path& app_data_dir,
                                  std::chrono::milliseconds timeout) {
  auto command = dreamina_command(cli, app_data_dir);
  command.args.insert(command.args.end(), {"list_task", "--limit", std::to_string(20)});
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  auto ran = platform::run_process(command, {.timeout = timeout});
  if (!ran) {
    const AppError& e = ran.error();
    // An I/O error shows its bare system text; other kinds fall back to the general formatting.
    const std::string detail = e.io_error() ? e.io_error()->display() : format_app_error(e);
    return fail(AppError::jimeng("启动 dreamina list_task 失败: " + detail));
  }
  // Tested before the exit status, because a child killed at the limit would otherwise be reported
  // as an ordinary failed exit.
  if (ran->timed_out) {
    return fail(AppError::jimeng(
        fmt::format("dreamina list_task 超时（{}s）",
                    std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
  }
  if (!ran->status.success()) {
    const std::string err = text::to_valid_utf8_lossy(ran->err);
    const auto cut = text::truncate_scalars(text::trim_white_space(err), kStderrChars);
    return fail(AppError::jimeng(fmt::format("dreamina list_task 退出 {} | stderr: {}",
                                             platform::format_exit_status(ran->status), cut)));
  }
  return std::move(ran->out);
}

nlohmann::json read_list_task_output(std::string_view output) {
  const std::string text = text::to_valid_utf8_lossy(output);
  const auto trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return nullptr;
  // Trying the whole text first keeps JSON that is spread over several lines in one piece. Two
  // lines such as {"a":1} and {"a":2} fail here and become an array of two below; text without
  // JSON gives an empty array, not null.
  if (auto whole = json::parse_json(trimmed)) return std::move(*whole);
  nlohmann::json lines = nlohmann::json::array();
  for (auto& v : parse_json_lines(trimmed)) lines.push_back(std::move(v));
  return lines;
}

asio::awaitable<void> scan_dreamina_orphans(core::generation::GenerationContext ctx,
                                            fs::path app_data_dir) {
  auto cli = find_dreamina_binary();
  if (!cli) {
    worker_log()->debug("孤儿扫描：未找到 dreamina CLI，跳过");
    co_return;
  }
  asio::steady_timer delay(co_await asio::this_coro::executor, ctx.timings.orphan_scan_delay);
  co_await delay.async_wait(asio::use_awaitable);

  const auto timeout = ctx.timings.list_task_timeout;
  // The lambda captures by reference; the coroutine frame keeps cli, app_data_dir and timeout
  // alive until the await returns.
  auto output = co_await run_blocking(*ctx.runtime,
                                      [&] { return run_list_task(*cli, app_data_dir, timeout); });
  if (!output) {
    worker_log()->debug("孤儿扫描：list_task 失败（忽略）: {}", format_app_error(output.error()));
    co_return;
  }
  const auto records = core::generation::collect_task_records(read_list_task_output(*output));

  // Read after the listing, so a job stored during the delay or while the CLI ran already counts
  // as known. With the opposite order, a task submitted in between could be taken for an orphan.
  auto known = co_await run_blocking(*ctx.runtime,
                                     [&] { return core::generation::known_submit_ids(*ctx.db); });
  if (!known) {
    worker_log()->warn("孤儿扫描：读本地 submit_id 失败: {}", format_app_error(known.error()));
    co_return;
  }
  const auto orphans = core::generation::filter_orphans(records, *known);
  if (orphans.empty()) {
    worker_log()->debug("孤儿扫描：无孤儿任务");
    co_return;
  }
  worker_log()->info("孤儿扫描：发现 {} 条孤儿任务", orphans.size());
  ctx.host->emit_ordered_event(core::events::kJimengOrphans, json::write_json(orphans));
}

}  // namespace qv::providers::dreamina
