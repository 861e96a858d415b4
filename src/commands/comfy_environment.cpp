// The local ComfyUI environment card: detect, link an existing ComfyUI, install and start the
// own one. Slow work runs in one detached operation; the card polls the setup job.
#include "commands/comfy_environment.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "comfy/comfy_environment.h"
#include "comfy/comfy_setup_task.h"
#include "commands/register.h"
#include "core/comfy/endpoint.h"
#include "core/comfy/setup_job.h"
#include "lib/command_rows.h"
#include "net/cloud_access.h"
#include "platform/app_paths.h"

namespace qv::commands {

using lib::CallContext;
namespace cc = core::comfy;

namespace {

// Actions outside this list are refused before the session or the slot is looked at. A new action
// must be added here and, where it applies, to the two predicates below.
constexpr std::array<std::string_view, 7> kActions = {
    "detect", "status", "cancel", "prepare", "install", "start_existing", "select_existing"};

// directory is the folder to install into; existing_directory is where to look for a ComfyUI that
// is already there, and overrides the linked folder for this call.
struct EnvironmentArgs {
  std::string action;
  std::string endpoint;
  std::optional<std::string> directory;
  std::optional<std::string> existing_directory;
  static constexpr auto json_record =
      json::record({.name = "EnvironmentArgs"}, json::field("action", &EnvironmentArgs::action),
                   json::field("endpoint", &EnvironmentArgs::endpoint),
                   json::field("directory", &EnvironmentArgs::directory),
                   json::field("existingDirectory", &EnvironmentArgs::existing_directory));
};

// These actions need a signed-in account and may end in a detached setup. "select_existing" is
// absent because it records a link and starts nothing.
bool wants_start(std::string_view action) {
  return action == "prepare" || action == "install" || action == "start_existing";
}

// "start_existing" is in both groups: it first records the link and then starts what was found.
bool links_existing(std::string_view action) {
  return action == "start_existing" || action == "select_existing";
}

// A busy job answers every call of its account (a cancel also stops it) and refuses others; a
// finished one answers its account's "status".
Result<std::optional<cc::ComfyEnvironmentStatus>> answer_from_slot(const cc::ComfySetupJob& slot,
                                                                   std::string_view action,
                                                                   const std::string& account) {
  // Works on a snapshot, so the checks below see one state even if the setup moves on meanwhile.
  auto job = slot.snapshot();
  if (!job) return std::nullopt;
  const bool mine = job->account_id == account;
  if (job->status.busy()) {
    if (!mine) return fail(other_error("另一个账号的环境安装正在进行"));
    // Raises the flag shared with the running setup. The reply is the snapshot taken before that,
    // so it still shows the job as busy; a later poll shows the outcome.
    if (action == "cancel") job->cancel->store(true);
    return std::optional(std::move(job->status));
  }
  // Other actions on a finished job fall through to a fresh scan, so "detect" reports the machine
  // as it is now and not how the last setup ended.
  if (action == "status" && mine) return std::optional(std::move(job->status));
  return std::nullopt;
}

// Carries the app data folder along with the scan because the setup needs it later and would
// otherwise have to look it up again.
struct Scanned {
  comfy::EnvironmentScan scan;
  std::filesystem::path local_dir;
};

// Records the first ComfyUI found as the linked one.
Result<void> link_found(const std::filesystem::path& local, const std::filesystem::path& link_file,
                        const std::vector<cc::ComfyInstallation>& found) {
  if (found.empty()) {
    return fail(other_error(
        "所选文件夹未找到 ComfyUI。请选择 Desktop 安装总目录、具体实例目录或便携版目录"));
  }
  // The folder has to exist before the link is written. One that is already there is not an error
  // for create_directories.
  std::error_code ec;
  std::filesystem::create_directories(local, ec);
  if (ec) return fail(AppError::io(ec));
  // With several installations found, the order of discovery decides; the rest are ignored.
  return cc::write_location_file(link_file, found.front().path);
}

// A ComfyUI already in the chosen install folder is what was found, and no place to install.
Result<void> prefer_install_folder(const EnvironmentArgs& a,
                                   std::vector<cc::ComfyInstallation>& found) {
  if (!a.directory) return {};
  auto there = comfy::discover_for_environment(*a.directory);
  if (there.empty()) return {};
  // Just "install" is refused here. "prepare" with the same folder goes on, with that installation
  // as the one found.
  if (a.action == "install") {
    return fail(other_error("所选位置是已有 ComfyUI，请使用“选择已有 ComfyUI”连接，避免重复安装"));
  }
  // Replaces the earlier finds instead of adding to them, so the folder chosen in this call wins
  // over the linked one.
  found = std::move(there);
  return {};
}

// Reads the linked folder, discovers, links a chosen existing ComfyUI and resolves the install
// folder and the endpoint.
Result<Scanned> scan_environment(const EnvironmentArgs& a) {
  const auto local = platform::app_data_dir();
  if (!local) return fail(other_error("Quorvelle app data directory unavailable"));
  const auto link_file = cc::comfy_existing_location_file(*local);
  // The link saved by an earlier call is the starting point, and a folder given in this call takes
  // its place. With neither, discovery gets no chosen folder.
  std::optional<std::filesystem::path> chosen = cc::read_location_file(link_file);
  if (a.existing_directory) chosen = *a.existing_directory;
  auto found = comfy::discover_for_environment(chosen);
  // Links before the install folder is considered; the other way round, a ComfyUI found in the
  // install folder could be recorded as the linked one.
  if (links_existing(a.action)) QV_TRY(link_found(*local, link_file, found));
  QV_TRY(prefer_install_folder(a, found));
  auto install_dir = QV_TRY(cc::default_comfy_install_dir(*local, a.directory));
  auto endpoint = QV_TRY(cc::check_comfy_endpoint(a.endpoint));
  return Scanned{{std::move(endpoint), std::move(install_dir), std::move(found)}, *local};
}

// Admits the setup unless one started meanwhile, and hands it to the detached operation.
Result<cc::ComfyEnvironmentStatus> start_setup(const EnvironmentCommands& deps,
                                               const boost::asio::any_io_executor& ex,
                                               const EnvironmentArgs& a, const std::string& account,
                                               Scanned scanned,
                                               const cc::ComfyEnvironmentStatus& detected) {
  // An empty target means there is no existing ComfyUI to start. has_value is read for the status
  // before the target is moved into the setup.
  auto target = QV_TRY(comfy::check_start_preconditions(a.action, detected, scanned.scan.found));
  auto status = comfy::admitted_status(detected, target.has_value());
  auto slot = deps.slot;
  // The slot was looked at before the scan, but the handler was suspended in between and another
  // call may have taken it. This is the admission that counts.
  auto cancel = slot->try_start(account, status);
  if (!cancel) {
    auto busy = slot->snapshot();
    // Two starts from one account, such as a double click, both succeed: the second gets the
    // status of the setup already running.
    if (busy && busy->account_id == account) return std::move(busy->status);
    return fail(other_error("另一个账号的环境准备正在进行"));
  }
  // Nothing awaits this operation, so it must not refer to this call's locals. It gets shared
  // handles, copies and moved values, and reports through the slot.
  boost::asio::co_spawn(ex,
                        comfy::install_or_start_comfy({.job = slot,
                                                       .cancel = *cancel,
                                                       .account_id = account,
                                                       .account = deps.cloud,
                                                       .install_dir = scanned.scan.install_dir,
                                                       .local_data_dir = scanned.local_dir,
                                                       .existing = std::move(target),
                                                       .options = deps.options}),
                        boost::asio::detached);
  // The status at admission, returned without waiting for the setup to get anywhere.
  return status;
}

// Checks the action and the account, lets the slot answer if it can, and otherwise scans and
// detects; a setup is started when the action asks for one and the phase is not "ready". A
// "cancel" with nothing running therefore ends as a plain detection.
lib::Task<cc::ComfyEnvironmentStatus> comfy_video_environment(EnvironmentCommands deps,
                                                              CallContext ctx, EnvironmentArgs a) {
  if (std::find(kActions.begin(), kActions.end(), a.action) == kActions.end())
    co_return fail(other_error("不支持的环境操作"));
  const auto session = deps.cloud->current_session();
  const bool signed_in = session.logged_in && session.user_id;
  // Looking at this machine needs no account; a setup runs for one and a cancel stops its own.
  if (!signed_in && (wants_start(a.action) || a.action == "cancel"))
    co_return fail(other_error(net::kNotSignedInText));
  // Signed out, the account is empty and differs from that of a running setup, so even a "detect"
  // is refused while one is busy.
  const std::string account = signed_in ? *session.user_id : std::string();
  if (auto early = QV_CO_TRY(answer_from_slot(*deps.slot, a.action, account))) co_return *early;

  // The scan touches the disk and may write the link file, so it runs through ctx.blocking.
  auto scanned_result = co_await ctx.blocking([&] { return scan_environment(a); });
  auto scanned = QV_CO_TRY(std::move(scanned_result));
  const auto& options = deps.options;
  auto status_result = co_await ctx.blocking([&]() -> Result<cc::ComfyEnvironmentStatus> {
    return comfy::detect_comfy_environment(scanned.scan, options);
  });
  auto status = QV_CO_TRY(std::move(status_result));
  // When ComfyUI is already "ready", a start action just returns the detected status and leaves
  // the slot alone.
  if (wants_start(a.action) && status.phase != "ready") {
    // The detached setup runs on this coroutine's executor, though it outlasts the call.
    const auto ex = co_await boost::asio::this_coro::executor;
    status = QV_CO_TRY(start_setup(deps, ex, a, account, std::move(scanned), status));
  }
  co_return status;
}

}  // namespace

Result<void> register_comfy_environment_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  return FamilyRows<EnvironmentCommands>(dispatcher, deps)
      .add("comfy_video_environment", comfy_video_environment);
}

}  // namespace qv::commands
