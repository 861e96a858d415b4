/*
 * Carries one setup operation from launch to recorded outcome. install_or_start_comfy spawns an
 * account watcher beside the work, then either starts the found installation or installs and
 * starts the own one. The two sides meet in the run's cancel flag: the watcher raises it, and the
 * launch reads it between its attempts. Each start path refuses a taken port before it hands a
 * ComfyLaunch to launch_comfy_and_wait. Failures travel back as a Result to finish, which turns
 * them into the job's phase and message.
 */
#include "comfy/comfy_setup_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/comfy/portable_layout.h"
#include "net/cloud_access.h"
#include "platform/async_process.h"
#include "support/runtime.h"

namespace qv::comfy {
namespace {

namespace asio = boost::asio;
namespace cc = core::comfy;

constexpr std::string_view kReadyText = "本机环境已就绪 · 可以生成视频";
constexpr std::string_view kOwnStartingText = "正在启动本机环境并检查模型…";

// Every `interval` until `done`: an account that signed out or changed stops the operation.
asio::awaitable<void> watch_account(std::shared_ptr<std::atomic<bool>> done, cc::CancelFlag cancel,
                                    std::shared_ptr<net::CloudAccess> account,
                                    std::string account_id, std::chrono::milliseconds interval) {
  while (!done->load()) {
    co_await platform::async_sleep(interval);
    // The operation may have ended during the sleep. Without this second look, a sign-out noticed
    // afterwards would still raise cancel, which finish reads to tell "cancelled" from "failed".
    if (done->load()) break;
    if (!still_signed_in(*account, account_id)) {
      cancel->store(true);
      break;
    }
  }
}

// The launch gets the run's own cancel flag and account object, not fresh ones, so what the
// watcher raises is seen inside the wait loop.
ComfyLaunch launch_of(const ComfySetupRun& run, platform::ProcessOptions process,
                      std::filesystem::path log, std::string endpoint) {
  return {.process = std::move(process),
          .log = std::move(log),
          .endpoint = std::move(endpoint),
          .cancel = run.cancel,
          .account_id = run.account_id,
          .account = run.account};
}

// Requires run.existing to be set, which install_or_start_comfy checks before choosing this path.
// The run is taken by reference, so the awaiting coroutine must keep it alive until this one ends.
asio::awaitable<Result<void>> start_existing(const ComfySetupRun& run) {
  const auto& found = *run.existing;
  if (!found.python)
    co_return fail(other_error("未找到此安装的 Python，请在 ComfyUI Desktop 中启动"));
  const auto port = run.options.start.existing_port;
  // A listener already on the port could answer the readiness check in place of the new process,
  // so a taken port ends the start here. The probe blocks on a connect and therefore runs through
  // run_blocking.
  const bool taken = co_await run_blocking([&] { return loopback_port_taken(port); });
  if (taken) {
    co_return fail(other_error("已有环境启动端口 " + std::to_string(port) + " 被占用，请重新检测"));
  }
  const auto log_dir = run.local_data_dir / kExistingLogFolder;
  std::error_code ec;
  // A folder that already exists leaves ec clear, so repeated starts pass.
  std::filesystem::create_directories(log_dir, ec);
  if (ec) co_return fail(AppError::io(ec));
  co_return co_await launch_comfy_and_wait(
      launch_of(run, existing_comfy_process(found, port), log_dir / cc::kStartLogName,
                loopback_endpoint(port)),
      run.options.start);
}

asio::awaitable<Result<void>> start_own(const ComfySetupRun& run) {
  // Comes after an install that may have taken long, so the flag and the account are looked at
  // again before the port probe and the launch.
  QV_CO_TRY(cc::ensure_install_continues(*run.cancel, *run.account, run.account_id));
  const auto port = run.options.start.own_port;
  const bool taken = co_await run_blocking([&] { return loopback_port_taken(port); });
  if (taken) {
    co_return fail(other_error("端口 " + std::to_string(port) +
                               " 已被占用，请重新检测或关闭占用该端口的程序"));
  }
  // The full package size is reported because this step is reached only after the install
  // succeeded.
  cc::report_setup_progress(*run.job, std::string(kOwnStartingText),
                            run.options.package.package.total_bytes());
  co_return co_await launch_comfy_and_wait(
      launch_of(run, own_comfy_process(run.install_dir, port), run.install_dir / cc::kStartLogName,
                loopback_endpoint(port)),
      run.options.start);
}

asio::awaitable<Result<void>> install_and_start_own(const ComfySetupRun& run) {
  const OwnInstall install{.install_dir = run.install_dir,
                           .local_data_dir = run.local_data_dir,
                           .cancel = run.cancel,
                           .account_id = run.account_id,
                           .account = run.account,
                           .job = run.job,
                           .package = run.options.package,
                           .tools = run.options.tools};
  auto installed = co_await install_own_comfy(install);
  // A failed install returns here, so start_own never runs on an incomplete one.
  QV_CO_TRY(installed);
  co_return co_await start_own(run);
}

// Writes the outcome into the job that owns the run's cancel flag.
void finish(const ComfySetupRun& run, const Result<void>& outcome) {
  auto current = run.job->snapshot();
  // The flags are compared by identity, not by value: a job that meanwhile holds another run's
  // flag, or has no state, is left untouched.
  if (!current || current->cancel != run.cancel) return;
  auto status = std::move(current->status);
  const auto layout = cc::comfy_portable_layout(run.install_dir, run.options.package.package);
  status.download_bytes = layout.download_bytes;
  status.required_bytes = layout.required_bytes;
  status.installed = layout.installed;
  if (outcome) {
    status.phase = "ready";
    status.endpoint = loopback_endpoint(run.existing ? run.options.start.existing_port
                                                     : run.options.start.own_port);
    status.message = std::string(kReadyText);
    status.installed = !run.existing;
  } else {
    // A raised flag decides the phase whatever the error was. If the port was taken and the
    // account changed too, the phase is "cancelled" while the message still names the port.
    status.phase = run.cancel->load() ? "cancelled" : "failed";
    status.message = format_app_error(outcome.error());
  }
  run.job->finish(run.cancel, std::move(status));
}

}  // namespace

// The listen address and port must match loopback_endpoint(port), which the readiness check polls;
// changing one side alone makes every start run out of attempts.
platform::ProcessOptions own_comfy_process(const std::filesystem::path& install_dir,
                                           unsigned short port) {
  const auto portable = install_dir / cc::kPortableFolder;
  platform::ProcessOptions o;
  o.program = portable / cc::kPortablePython;
  o.cwd = portable;
  o.args = {"-s",
            std::string(cc::kPortableMain),
            "--windows-standalone-build",
            "--listen",
            "127.0.0.1",
            "--port",
            std::to_string(port),
            "--disable-auto-launch",
            "--extra-model-paths-config",
            (install_dir / cc::kModelsYamlName).string()};
  return o;
}

platform::ProcessOptions existing_comfy_process(const cc::ComfyInstallation& found,
                                                unsigned short port) {
  platform::ProcessOptions o;
  // The empty fallback path is not reached through start_existing, which refuses an installation
  // without Python first.
  o.program = found.python.value_or(std::filesystem::path());
  o.cwd = found.main_script.parent_path();
  o.args = {"-s",
            found.main_script.string(),
            "--listen",
            "127.0.0.1",
            "--port",
            std::to_string(port),
            "--disable-auto-launch"};
  // The installation's own arguments keep their order after the fixed ones; the config option
  // follows only when a file was found, so the flag never stands without its value.
  o.args.insert(o.args.end(), found.launch_args.begin(), found.launch_args.end());
  if (found.model_paths_config) {
    o.args.push_back("--extra-model-paths-config");
    o.args.push_back(found.model_paths_config->string());
  }
  return o;
}

asio::awaitable<void> install_or_start_comfy(ComfySetupRun run) {
  // Shared, because the detached watcher can still be asleep for up to one interval after this
  // coroutine has ended.
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(co_await asio::this_coro::executor,
                 watch_account(done, run.cancel, run.account, run.account_id,
                               run.options.start.watcher_interval),
                 asio::detached);
  // Errors are kept here rather than returned early, so that done is set and finish runs after a
  // failure too.
  Result<void> outcome;
  if (run.existing)
    outcome = co_await start_existing(run);
  else
    outcome = co_await install_and_start_own(run);
  done->store(true);
  // Capturing by reference holds because the co_await keeps this frame alive until finish has
  // returned.
  co_await run_blocking([&] { finish(run, outcome); });
}

}  // namespace qv::comfy
