/*
 * Runs the Dreamina CLI's login, checklogin and logout commands and turns their outcomes into
 * events, health records or Jimeng errors. The functions that act on the CLI first look its binary
 * up and fail with a message when there is none. The streamed login hands its child process to a
 * detached pump and the terminal login passes an argument vector on, while the other three await
 * `run_dreamina` under a time limit. A device-code login takes two calls in order: the headless
 * one yields the `device_code` that the check then needs. The check and the logout both update the
 * caller's `DreaminaHealthCache`.
 */
#include "providers/dreamina/dreamina_login.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/app_paths.h"
#include "platform/async_process.h"
#include "platform/terminal.h"
#include "providers/cli/system_error.h"
#include "providers/dreamina/dreamina_cli.h"
#include "support/unicode.h"

namespace qv::providers::dreamina {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Child and emitter are taken by value so that they live in the coroutine's frame: the function
// that starts this task returns while it is still running.
asio::awaitable<void> pump_dreamina_login(platform::ChildProcess child, DreaminaEventEmitter emit) {
  const auto ex = co_await asio::this_coro::executor;
  // A pipe that cannot be opened only costs the lines; the wait and the done event below still
  // happen, so a listener is not left hanging.
  if (auto reader = platform::AsyncPipeReader::open(ex, child.stdout_fd())) {
    bool forwarding = true;
    for (;;) {
      auto line = co_await reader->next_line();
      // A failed read and the end of the output leave the loop the same way, and neither is
      // reported.
      if (!line || !*line) break;
      std::string& l = **line;
      if (l.ends_with('\r')) l.pop_back();
      // After a line that is not UTF-8 nothing more is forwarded, but the pipe is still
      // drained so the CLI never blocks on it and comes to its end.
      if (forwarding && !text::is_valid_utf8(l)) forwarding = false;
      if (forwarding) emit(kLoginLineEvent, l);
    }
  }
  (void)co_await platform::async_wait(child);
  // The exit status is dropped and the event carries null, so it says that the login ended, not
  // that it succeeded.
  emit(kLoginDoneEvent, nullptr);
}

}  // namespace

Result<void> dreamina_login(const asio::any_io_executor& ex, DreaminaEventEmitter emit) {
  const auto cli = find_dreamina_binary();
  if (!cli) return fail(AppError::jimeng("未检测到 dreamina CLI（需安装）"));
  auto command = dreamina_process(*cli, {"login"});
  if (command) {
    command->stdout_mode = platform::Stdio::Pipe;
    // Only standard output is read here; a piped but unread standard error could fill up and block
    // the CLI.
    command->stderr_mode = platform::Stdio::Null;
  }
  // A command that could not be built is folded into the spawn result, so both failures share the
  // one message below.
  auto child = command ? platform::ChildProcess::spawn(*command)
                       : Result<platform::ChildProcess>(fail(command.error()));
  if (!child) {
    return fail(
        AppError::jimeng("启动 dreamina login 失败: " + cli::system_error_text(child.error())));
  }
  if (child->stdout_fd() < 0) return fail(AppError::jimeng("无法获取 dreamina login stdout"));
  // From here the pump owns the process. Later failures no longer reach the caller, whose success
  // result means only that the CLI started.
  asio::co_spawn(ex, pump_dreamina_login(std::move(*child), std::move(emit)), asio::detached);
  return {};
}

Result<std::vector<std::string>> dreamina_login_terminal_command(const fs::path& cli) {
  auto command = QV_TRY(dreamina_process(cli, {"login"}));
  // The terminal starts its command with this program's environment: `env` puts the private
  // profile's in place, still as an argument vector.
  std::vector<std::string> argv = {"/usr/bin/env"};
  // Entries without a value add no argument. The assignments have to precede the program, because
  // `env` takes the first operand without "=" as the command to run: `/usr/bin/env NAME=value
  // program args`.
  for (const auto& [name, value] : command.env) {
    if (value) argv.push_back(name + "=" + *value);
  }
  argv.push_back(command.program.string());
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  return argv;
}

Result<void> open_dreamina_login() {
  const auto cli = find_dreamina_binary();
  if (!cli) return fail(AppError::jimeng("未检测到 dreamina CLI，请先安装"));
  auto argv = dreamina_login_terminal_command(*cli);
  if (!argv) {
    return fail(AppError::jimeng("启动命令提示符失败: " + cli::system_error_text(argv.error())));
  }
  if (auto opened = platform::open_in_terminal(*argv); !opened) {
    return fail(AppError::jimeng("启动命令提示符失败: " + cli::system_error_text(opened.error())));
  }
  return {};
}

asio::awaitable<Result<DreaminaDeviceLogin>> dreamina_login_headless(DreaminaLimits limits) {
  const auto cli = find_dreamina_binary();
  if (!cli) co_return fail(AppError::jimeng("未检测到 dreamina CLI，请先安装"));
  const std::vector<std::string> args{"login", "--headless"};
  const DreaminaRun run = co_await run_dreamina(*cli, args, limits.headless);
  if (auto e =
          run_failure(run, "启动 dreamina login --headless 失败: ",
                      "dreamina login --headless 超时（" + limit_text(limits.headless) + "）")) {
    co_return fail(*e);
  }
  const std::string out = text::to_valid_utf8_lossy(run.output.out);
  // The run itself worked at this point, but a non-zero exit is still an error, shown with at most
  // 200 characters of its output.
  if (!run.output.status.success()) {
    co_return fail(AppError::jimeng("dreamina login --headless 退出 " +
                                    platform::format_exit_status(run.output.status) + " | " +
                                    trimmed_cut(out, 200)));
  }
  co_return read_device_login(out);
}

// The code and the cache are held by reference across suspensions, so the caller must keep both
// alive until the awaitable completes.
asio::awaitable<Result<cli::CliHealth>> dreamina_check_login(const std::string& device_code,
                                                             DreaminaHealthCache& cache,
                                                             DreaminaLimits limits) {
  const auto cli = find_dreamina_binary();
  if (!cli) co_return fail(AppError::jimeng("未检测到 dreamina CLI（需安装）"));
  const std::vector<std::string> args = {"login", "checklogin", "--device_code=" + device_code,
                                         "--poll", "60"};
  const DreaminaRun run = co_await run_dreamina(*cli, args, limits.check_login);
  if (auto e = run_failure(run, "启动 checklogin 失败: ",
                           "dreamina checklogin 超时（" + limit_text(limits.check_login) + "）")) {
    co_return fail(*e);
  }
  // The account probe decides, not the exit status of checklogin: a non-zero exit still counts as
  // healthy when the probe finds a login, and a zero exit without one is unhealthy.
  const bool logged_in = co_await parse_dreamina_user(*cli, limits);
  if (logged_in) co_return cache.remember(cli::CliHealth::healthy());
  const std::string out = text::to_valid_utf8_lossy(run.output.out);
  std::string shown = trimmed_cut(out, 200);
  if (shown.empty()) shown = trimmed_cut(text::to_valid_utf8_lossy(run.output.err), 200);
  // An unfinished authorisation is a remembered record, not an error. Only the start of the code
  // is shown: "ABCD1234EFGH" appears as "ABCD1234…".
  co_return cache.remember(cli::CliHealth::unhealthy(
      "授权未完成（device_code " + std::string(text::truncate_scalars(device_code, 8)) +
      "…, checklogin exit " + platform::format_exit_status(run.output.status) + "）| " + shown));
}

asio::awaitable<Result<void>> dreamina_logout(DreaminaHealthCache& cache, DreaminaLimits limits) {
  const auto cli = find_dreamina_binary();
  if (!cli) co_return fail(AppError::jimeng("未检测到 dreamina CLI"));
  const std::vector<std::string> args{"logout"};
  const DreaminaRun run = co_await run_dreamina(*cli, args, limits.short_run);
  if (auto e = run_failure(run, "启动 dreamina logout 失败: ",
                           "dreamina logout 超时（" + limit_text(limits.short_run) + "）")) {
    co_return fail(*e);
  }
  if (!run.output.status.success()) {
    co_return fail(AppError::jimeng("dreamina logout 退出 " +
                                    platform::format_exit_status(run.output.status) + " | " +
                                    trimmed_cut(text::to_valid_utf8_lossy(run.output.err), 200)));
  }
  // Reached only after a zero exit, so a failed or timed-out logout leaves the remembered health
  // as it was.
  cache.clear();
  co_return Result<void>{};
}

}  // namespace qv::providers::dreamina
