/*
 * Turns an argument list into one time-limited run of the CLI and its outcome into a value or an
 * error. run_dreamina takes its process options from dreamina_process, races the captured output
 * against a timer and describes the ending in a DreaminaRun. run_failure turns the endings other
 * than an exit into errors, and parse_dreamina_task passes exited runs to the output reader. A
 * non-zero exit status still counts as exited here.
 */
#include "providers/dreamina/dreamina_run.h"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>

#include "platform/app_paths.h"
#include "providers/cli/system_error.h"
#include "providers/dreamina/dreamina_cli.h"
#include "support/ids.h"
#include "support/unicode.h"

namespace qv::providers::dreamina {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// A folder that already exists is no error for create_directories, so the mode is set again before
// each run, not just when the folder is new.
Result<void> prepare_profile(const fs::path& app_data) {
  const fs::path profile = dreamina_profile_dir(app_data);
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) return fail(AppError::io(ec));
  // The CLI keeps its login in files here.
  if (::chmod(profile.c_str(), 0700) != 0) return fail(AppError::io_errno(errno));
  return {};
}

}  // namespace

Result<platform::ProcessOptions> dreamina_process(const fs::path& cli,
                                                  const std::vector<std::string>& args) {
  const auto app_data = platform::app_data_dir();
  if (!app_data) return fail(AppError::other("app data directory"));
  QV_TRY(prepare_profile(*app_data));
  auto command = dreamina_command(cli, *app_data);
  // Appended, so whatever dreamina_command placed in the list stays in front of the task's own
  // arguments.
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

asio::awaitable<DreaminaRun> run_dreamina(const fs::path& cli, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
  DreaminaRun run;
  auto command = dreamina_process(cli, args);
  if (!command) {
    run.end = DreaminaRun::End::kStartFailed;
    run.start_error = command.error();
    co_return run;
  }
  command->stdout_mode = platform::Stdio::Pipe;
  command->stderr_mode = platform::Stdio::Pipe;
  auto child = platform::ChildProcess::spawn(*command);
  if (!child) {
    // kStartFailed always comes with start_error set, since run_failure dereferences it without a
    // check.
    run.end = DreaminaRun::End::kStartFailed;
    run.start_error = child.error();
    co_return run;
  }
  // The operator finishes with whichever side ends first and cancels the other; index 0 is the
  // capture, index 1 the timer.
  auto ended =
      co_await (platform::async_capture(*child, std::nullopt) || platform::async_sleep(limit));
  if (ended.index() == 1) {
    child->kill_and_wait();
    run.end = DreaminaRun::End::kTimedOut;
    co_return run;
  }
  auto& captured = std::get<0>(ended);
  // A capture that fails after the spawn is reported as kStartFailed too, End having no separate
  // value for it.
  if (!captured) {
    run.end = DreaminaRun::End::kStartFailed;
    run.start_error = captured.error();
    co_return run;
  }
  run.output = std::move(*captured);
  co_return run;
}

std::optional<AppError> run_failure(const DreaminaRun& run, std::string_view start_failed,
                                    std::string_view timed_out) {
  switch (run.end) {
    case DreaminaRun::End::kStartFailed:
      return AppError::jimeng(std::string(start_failed) + cli::system_error_text(*run.start_error));
    case DreaminaRun::End::kTimedOut:
      return AppError::jimeng(std::string(timed_out));
    case DreaminaRun::End::kExited:
      break;
  }
  return std::nullopt;
}

std::string limit_text(std::chrono::milliseconds limit) {
  // The cast truncates: 180000 ms gives "180s", 1500 ms gives "1s" and anything below a second
  // "0s".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

fs::path new_download_folder(std::string_view prefix) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  // temp_directory_path also fails when TMPDIR names a folder that does not exist. Using that path
  // as set lets a later create_directories make it or report the error; an unset or empty TMPDIR
  // falls back to /tmp.
  if (ec) {
    const char* set = std::getenv("TMPDIR");
    dir = set && *set ? fs::path(set) : fs::path("/tmp");
  }
  return dir / (std::string(prefix) + ids::new_ulid());
}

asio::awaitable<Result<nlohmann::json>> parse_dreamina_task(const fs::path& cli,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds limit) {
  const DreaminaRun run = co_await run_dreamina(cli, args, limit);
  if (auto e = run_failure(run, "启动 dreamina 失败：", kTaskTimedOut)) co_return fail(*e);
  // The exit status is not judged here: the reader gets it together with the arguments and both
  // streams.
  co_return read_dreamina_task_output(args, run.output.status, run.output.out, run.output.err);
}

}  // namespace qv::providers::dreamina
