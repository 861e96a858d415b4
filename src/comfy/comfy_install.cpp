/*
 * Decides whether this machine can run the pinned package and carries out its installation.
 * install_own_comfy runs the steps strictly in order and stops at the first error, which it hands
 * on unchanged. Blocking work on files and processes goes through run_blocking, so the coroutine's
 * own thread stays free. Between downloads and during unpacking the guard is asked again whether
 * the installation may go on.
 */
#include "comfy/comfy_install.h"

#include <charconv>

#include "core/comfy/endpoint.h"
#include "core/comfy/portable_layout.h"
#include "net/cloud_access.h"
#include "platform/async_process.h"
#include "platform/process.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::comfy {
namespace {

namespace cc = core::comfy;
// kDriverTooOldText names the same number to the user, so the two must change together.
constexpr std::uint32_t kMinDriverMajor = 580;

// Runs `program` with `args` within the limit; nothing when it could not be started.
std::optional<platform::RunOutput> run_tool(const std::filesystem::path& program,
                                            std::vector<std::string> args,
                                            std::chrono::milliseconds limit) {
  // A run that hits the time limit still returns a value, so callers must also ask tool_succeeded;
  // an empty result means only that the run itself failed.
  platform::ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  auto out = platform::run_process(o, {.timeout = limit, .output_cap = 1 << 16});
  if (!out) return std::nullopt;
  return std::move(*out);
}

bool tool_succeeded(const platform::RunOutput& out) {
  return !out.timed_out && out.status.success();
}

// Dereferences the cancel flag and the account, so both must be set in `in`.
Result<void> guard(const OwnInstall& in) {
  return cc::ensure_install_continues(*in.cancel, *in.account, in.account_id);
}

// Unpacks the archive into the install folder, polling for the tool's end and for the guard;
// a failing guard kills the tool.
boost::asio::awaitable<Result<void>> unpack_archive(const OwnInstall& in,
                                                    const std::filesystem::path& archive) {
  platform::ProcessOptions o;
  o.program = in.tools.tar;
  o.args = {"-xf", archive.string(), "-C", in.install_dir.string()};
  auto spawned = co_await run_blocking([&] { return platform::ChildProcess::spawn(o); });
  auto tar = QV_CO_TRY(std::move(spawned));
  for (;;) {
    // Asked before the tool's state, so a cancellation seen in the same round as tar's end still
    // wins.
    if (auto ok = guard(in); !ok) {
      // Waits for the killed tool to be gone before returning, so that it no longer writes into
      // the folder once the caller sees the error.
      co_await run_blocking([&] { tar.kill_and_wait(); });
      co_return fail(std::move(ok.error()));
    }
    auto status = QV_CO_TRY(tar.try_wait());
    if (status) {
      if (!status->success()) co_return fail(other_error(kUnpackFailedText));
      co_return Result<void>{};
    }
    co_await platform::async_sleep(in.tools.unpack_poll);
  }
}

// Fetches the files one after another in the package's order. `completed` is the sum of the sizes
// of the rows already done and serves as the next file's progress base: with files of 100 and 50
// bytes the bases are 0 and 100, and unpacking is reported at 150.
boost::asio::awaitable<Result<void>> download_all(const OwnInstall& in) {
  const auto& pkg = in.package;
  const auto storage = build_storage_client(pkg.net);
  const auto download = build_download_client(pkg.hub_domain, pkg.net);
  std::uint64_t completed = 0;
  auto licenses = co_await run_blocking([&] { return cc::write_license_files(in.install_dir); });
  QV_CO_TRY(licenses);
  for (const auto& row : pkg.package.files) {
    QV_CO_TRY(guard(in));
    ComfyDownloadArgs args{.install_dir = in.install_dir,
                           .row = row,
                           .package_id = pkg.package.id,
                           .completed_base = completed,
                           .cancel = in.cancel,
                           .account_id = in.account_id,
                           .account = in.account,
                           .job = in.job,
                           .storage = storage,
                           .hub_url = cc::pinned_hub_url(row, pkg.hub_base),
                           .download = download,
                           .storage_host = pkg.storage_host,
                           .retry_unit = pkg.retry_unit};
    auto fetched = co_await download_comfy_file(std::move(args));
    QV_CO_TRY(fetched);
    completed += row.size;
  }
  // The loop asks only before each file, so this catches a cancellation that came during the last
  // one, before unpacking is announced.
  QV_CO_TRY(guard(in));
  cc::report_setup_progress(*in.job, std::string(kUnpackingText), completed);
  co_return Result<void>{};
}

// The folder rules, then the claim (marker and location file).
Result<void> claim_folder(const OwnInstall& in, const cc::ComfyEnvironmentStatus& layout) {
  // The rules come first, so a folder they refuse is never claimed.
  QV_TRY(cc::check_install_folder(in.install_dir, layout.required_bytes, layout.installed));
  return cc::claim_install_folder(in.install_dir, in.local_data_dir);
}

Result<void> write_final_files(const OwnInstall& in) {
  // The ready file is written last, so a failure to write models.yaml leaves no new ready file
  // behind.
  QV_TRY(cc::write_models_yaml(in.install_dir));
  return cc::write_ready_file(in.install_dir, in.package.package.id);
}

}  // namespace

// Only the part before the first dot counts: "580.65.06" passes and "579.99" does not. from_chars
// accepts no plus sign, hence its removal, and must consume the whole part, so "580x" fails, as do
// an empty line and a number too large for 32 bits.
bool driver_line_passes(std::string_view line) {
  auto major = text::trim_white_space(line);
  major = major.substr(0, major.find('.'));
  if (major.starts_with('+')) major.remove_prefix(1);
  if (major.empty()) return false;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  return ec == std::errc() && end == major.data() + major.size() && value >= kMinDriverMajor;
}

// The cheapest refusal comes first, so no program is started for a package that cannot run here.
// An nvidia-smi that cannot be run means no driver, while one that runs but fails or times out
// means a broken driver.
std::optional<std::string> check_nvidia_driver(const ComfyPackageOptions& package,
                                               const ComfyToolOptions& tools) {
  if (!package.runs_here) return std::string(kWindowsOnlyText);
  auto smi = run_tool(tools.nvidia_smi, {"--query-gpu=driver_version", "--format=csv,noheader"},
                      tools.limit);
  if (!smi) return std::string(kNoDriverText);
  if (!tool_succeeded(*smi)) return std::string(kDriverBrokenText);
  const std::string out = text::to_valid_utf8_lossy(smi->out);
  bool passed = false;
  std::string_view rest(out);
  // nvidia-smi prints one line per GPU, and a single passing line is enough. Empty output is read
  // as one empty line and ends as a driver that is too old.
  while (!passed) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    passed = driver_line_passes(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!passed) return std::string(kDriverTooOldText);
  auto tar = run_tool(tools.tar, {"--version"}, tools.limit);
  if (!tar || !tool_succeeded(*tar)) return std::string(kNoTarText);
  return std::nullopt;
}

// `in` is held by reference across every suspension, so the caller must keep it alive until the
// coroutine finishes.
boost::asio::awaitable<Result<void>> install_own_comfy(const OwnInstall& in) {
  auto refusal = co_await run_blocking([&] { return check_nvidia_driver(in.package, in.tools); });
  if (refusal) co_return fail(other_error(*refusal));
  const auto layout = co_await run_blocking(
      [&] { return cc::comfy_portable_layout(in.install_dir, in.package.package); });
  auto claimed = co_await run_blocking([&] { return claim_folder(in, layout); });
  QV_CO_TRY(claimed);
  // A complete layout needs only the claim; models.yaml and ready.txt are not written again.
  if (layout.installed) co_return Result<void>{};

  auto downloaded = co_await download_all(in);
  QV_CO_TRY(downloaded);
  // The archive must be the first row of the package, and the list must not be empty.
  const auto archive = in.install_dir / in.package.package.files.front().relative_path;
  auto unpacked = co_await unpack_archive(in, archive);
  QV_CO_TRY(unpacked);
  co_return co_await run_blocking([&] { return write_final_files(in); });
}

}  // namespace qv::comfy
