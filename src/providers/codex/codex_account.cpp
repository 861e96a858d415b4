/*
 * Checks, creates and removes the login of the Codex CLI under the application's own profile, and
 * reopens a CLI session in a terminal. Health needs a CLI that runs and a login file that is not
 * empty; login and logout report in the same health terms. Login waits in the setup slot, where
 * `cancel_codex_setup` can end it, and logout runs only while that slot is idle. A session id is
 * validated before it becomes part of a terminal command.
 */
#include "providers/codex/codex_account.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/app_paths.h"
#include "platform/async_process.h"
#include "platform/terminal.h"
#include "providers/codex/codex_events.h"
#include "providers/codex/codex_runner.h"
#include "providers/codex/codex_setup_slot.h"
#include "providers/codex/profile.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::providers::codex {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr char kNoCliHealth[] = "未检测到 codex CLI（点「一键安装」自动下载独立版，无需 Node.js）";
constexpr char kNotLoggedIn[] = "Quorvelle 的 Codex 未登录，请在设置中登录";

}  // namespace

// Only the exit status within `limit` counts; the captured output is not looked at. `executable`
// is taken by value because a coroutine's reference parameters could dangle once it suspends.
asio::awaitable<bool> codex_version_runs(std::string executable, std::chrono::milliseconds limit) {
  auto command = cli_command(executable);
  command.args.push_back("--version");
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  auto child = platform::ChildProcess::spawn(command);
  if (!child) co_return false;
  auto ended =
      co_await (platform::async_capture(*child, std::nullopt) || platform::async_sleep(limit));
  if (ended.index() == 1) co_return false;  // the child is killed as it goes
  const auto& captured = std::get<0>(ended);
  co_return captured && captured->status.success();
}

bool codex_login_present() {
  auto home = platform::codex_home_dir();
  if (!home) return false;
  std::error_code ec;
  const auto size = fs::file_size(*home / "auth.json", ec);
  // On error `file_size` returns the largest possible value, so `ec` must be tested or a missing
  // file would look like a login. The content is not examined: a zero-byte file means logged out,
  // one byte already counts as present.
  return !ec && size > 0;
}

asio::awaitable<cli::CliHealth> codex_health(CodexSetupTimings timings) {
  const auto cli = codex::find_codex_binary();
  if (!cli) co_return cli::CliHealth::unhealthy(kNoCliHealth);
  std::string executable = cli->string();
  const bool runs = co_await codex_version_runs(std::move(executable), timings.version_check_limit);
  // A CLI that is found but fails or hangs on "--version" gets the same message as none at all,
  // since installing is the remedy offered for both.
  if (!runs) co_return cli::CliHealth::unhealthy(kNoCliHealth);
  const bool logged_in = co_await run_blocking(&codex_login_present);
  co_return logged_in ? cli::CliHealth::healthy() : cli::CliHealth::unhealthy(kNotLoggedIn);
}

// Failing to start, being cancelled, timing out and failing to wait are errors. A CLI that ran but
// left no login is an unhealthy value instead. `setup` is held by reference across the waits and
// must outlive the coroutine.
asio::awaitable<Result<cli::CliHealth>> codex_login(CodexSetup& setup, CodexEventEmitter emit,
                                                    CodexSetupTimings timings) {
  const auto cli = codex::find_codex_binary();
  if (!cli) co_return fail(AppError::codex("未检测到 codex CLI，请先点「安装 codex CLI」"));
  auto command = cli_command(cli->string());
  command.args.push_back("login");
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  auto child = platform::ChildProcess::spawn(command);
  if (!child) {
    co_return fail(
        AppError::codex("启动 codex login 失败: " + cli::system_error_text(child.error())));
  }
  emit(kSetupProgressEvent, {{"stage", "login"}, {"line", "请在打开的浏览器中登录 ChatGPT…"}});

  SetupTurn turn(setup.slot);
  // Index 0 means the CLI ended or could not be waited for, 1 that the setup was cancelled, 2 that
  // the limit passed.
  auto ended = co_await (platform::async_capture(*child, std::nullopt) || turn.signal.wait() ||
                         platform::async_sleep(timings.login_limit));
  // On every road but the exit, dropping `child` kills the CLI.
  if (ended.index() == 1) co_return fail(setup_cancelled_error());
  if (ended.index() == 2) co_return fail(AppError::codex("codex login 超时（300s），请重试"));
  auto& captured = std::get<0>(ended);
  if (!captured) {
    co_return fail(
        AppError::codex("等待 codex login 失败: " + cli::system_error_text(captured.error())));
  }
  const std::string output = text::to_valid_utf8_lossy(captured->out + captured->err);
  if (!captured->status.success()) {
    co_return cli::CliHealth::unhealthy(
        "codex login 退出 " +
        codex_exit_status_text(static_cast<std::uint32_t>(captured->status.code)) + " | " +
        trimmed_prefix(output));
  }
  // A zero exit is not taken as proof: the login file must be there in the private profile before
  // success is announced.
  const bool logged_in = co_await run_blocking(&codex_login_present);
  if (!logged_in) {
    co_return cli::CliHealth::unhealthy("未检测到 Quorvelle 独立登录态，请在设置中重试登录");
  }
  emit(kHealthChangedEvent, nullptr);
  co_return cli::CliHealth::healthy();
}

Result<cli::CliHealth> codex_logout(CodexSetup& setup, const CodexEventEmitter& emit) {
  // The removal runs inside `while_idle`, so it does not cross a running install or login. A
  // refusal or a failed removal returns here, before the event is sent.
  QV_TRY(setup.slot.while_idle(
      []() -> Result<void> {
        auto dir = platform::app_data_dir();
        if (!dir) return fail(AppError::codex("无法定位栖羽的 Codex 登录目录"));
        if (auto removed = codex::remove_codex_login(*dir); !removed) {
          return fail(
              AppError::codex("退出 Codex 登录失败：" + cli::system_error_text(removed.error())));
        }
        return {};
      },
      AppError::codex("请先取消正在进行的 Codex 安装或登录，再退出登录")));
  emit(kHealthChangedEvent, nullptr);
  // After a successful logout "not logged in" is the expected state, so it is a value and not an
  // error.
  return cli::CliHealth::unhealthy(kNotLoggedIn);
}

void cancel_codex_setup(CodexSetup& setup) { setup.slot.cancel(); }

// Returns the trimmed id, made of ASCII letters, digits and "-". " ab-1 " gives "ab-1", "a_b" is
// refused for its underscore, and blank input has its own message.
Result<std::string> checked_session_id(std::string_view session_id) {
  const std::string_view id = text::trim_white_space(session_id);
  if (id.empty()) return fail(AppError::codex("session_id 为空"));
  for (char c : id) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return fail(invalid_session_id());
  }
  // The CLI would take a leading "-" as one of its options.
  if (id.front() == '-') return fail(invalid_session_id());
  return std::string(id);
}

std::vector<std::string> codex_session_command(const std::string& cli_path,
                                               const std::string& session_id) {
  const auto command = cli_command(cli_path);
  // The terminal starts its command with the program's own environment: `env` gives it the
  // private profile's, still as an argument vector.
  std::vector<std::string> argv = {"/usr/bin/env"};
  // Two passes are needed because `env` takes its options before the assignments; a "-u" after the
  // first NAME=value would be run as the command. With A unset and B set to 1 the result is
  // `/usr/bin/env -u A B=1`, then the launcher, its arguments, "resume" and the id.
  for (const auto& [name, value] : command.env) {
    if (!value) {
      argv.push_back("-u");
      argv.push_back(name);
    }
  }
  for (const auto& [name, value] : command.env) {
    if (value) argv.push_back(name + "=" + *value);
  }
  argv.push_back(command.program.string());
  for (const auto& a : command.args) argv.push_back(a);
  argv.push_back("resume");
  argv.push_back(session_id);
  return argv;
}

Result<void> open_codex_session(std::string_view session_id) {
  const std::string id = QV_TRY(checked_session_id(session_id));
  const auto cli = codex::find_codex_binary();
  if (!cli) return fail(AppError::codex("未检测到 codex CLI，请先在设置中一键安装"));
  // The launcher's path is not used here; the lookup reports a missing launcher to the caller
  // before a terminal opens.
  if (auto launcher = platform::cli_launcher_path(); !launcher) {
    return fail(AppError::codex("启动命令提示符失败: " + cli::system_error_text(launcher.error())));
  }
  if (auto opened = platform::open_in_terminal(codex_session_command(cli->string(), id)); !opened) {
    return fail(AppError::codex("启动命令提示符失败: " + cli::system_error_text(opened.error())));
  }
  return {};
}

}  // namespace qv::providers::codex
