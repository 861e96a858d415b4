/*
 * Resets and sets up the profile folders and launcher files that CLI runs use.
 * prepare_cli_profiles() does nothing unless the reset marker exists; then it stops running
 * launchers, clears the stored logins and removes the marker. provision_cli_profiles() creates the
 * folders and writes the Codex configuration, the launcher and its registry library, leaving
 * matching files alone. Both return at their first failed step, except that trouble ending
 * abandoned runs is only logged.
 */
#include "shell/cli_profiles.h"

#include <sys/stat.h>

#include <system_error>

#include "platform/app_paths.h"
#include "platform/cli_runs.h"
#include "platform/credential_store.h"
#include "providers/codex/profile.h"
#include "providers/dreamina/dreamina_cli.h"
#include "shell/cli_runtime_images.h"
#include "support/files.h"
#include "support/log.h"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

// stop_launchers() finds running launchers by this name, so it must stay the file name
// platform::cli_launcher_path() ends in.
constexpr char kLauncherName[] = "cli-launcher";
constexpr char kRegistryName[] = "cli-registry.so";
constexpr char kStopFailure[] = "Unable to stop Quorvelle CLI login";

AppError io_text(std::string text) { return AppError::io(IoError::custom(std::move(text))); }

Result<bool> marker_present(const fs::path& marker) {
  struct stat st {};
  // lstat() counts even a dangling link as a marker. Errors other than absence are reported, so
  // that a reset is not silently skipped.
  if (::lstat(marker.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(AppError::io_errno(errno));
}

// A launcher is any "cli-launcher" below cli-runtime, at any depth; the comparison is of the
// exact bytes, as the file system's.
bool is_our_launcher(const fs::path& exe, const std::vector<std::string>& prefixes) {
  if (exe.filename() != kLauncherName) return false;
  const std::string& s = exe.native();
  for (const auto& prefix : prefixes) {
    // Each prefix ends in "/", so a launcher under "cli-runtime-old" is not taken for one under
    // "cli-runtime".
    if (s.starts_with(prefix)) return true;
  }
  return false;
}

Result<void> stop_launchers(const fs::path& data_dir, const platform::StopWaits& waits) {
  // The kernel shows the resolved path; the folder may have been named through a link.
  std::vector<std::string> prefixes{(data_dir / "cli-runtime").lexically_normal().native() + "/"};
  std::error_code ec;
  if (auto real = fs::weakly_canonical(data_dir / "cli-runtime", ec); !ec) {
    prefixes.push_back(real.native() + "/");
  }
  const int survivors = QV_TRY(platform::stop_processes(
      [&](const fs::path& exe) { return is_our_launcher(exe, prefixes); }, waits));
  // A launcher still running could go on using the profile, so the reset stops here with the
  // marker in place.
  if (survivors > 0) return fail(io_text(kStopFailure));
  return {};
}

Result<void> create_folders(const fs::path& dir) {
  std::error_code ec;
  // Folders that already exist are no error, which makes repeated starts harmless.
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::io(ec));
  return {};
}

Result<void> create_dreamina_folders(const fs::path& profile) {
  QV_TRY(create_folders(profile / "AppData" / "Roaming"));
  return create_folders(profile / "AppData" / "Local");
}

// Empties the Dreamina profile (links inside are removed, never followed) and recreates its two
// folders.
Result<void> reset_dreamina_profile(const fs::path& data_dir) {
  const fs::path profile = providers::dreamina::dreamina_profile_dir(data_dir);
  // The directory iterator would follow a link at the profile path itself and empty whatever
  // folder it points to.
  if (files::is_symlink_no_follow(profile)) {
    return fail(io_text("CLI profile must not be a reparse point"));
  }
  std::error_code ec;
  for (fs::directory_iterator it(profile, ec), end; !ec && it != end; it.increment(ec)) {
    fs::remove_all(it->path(), ec);
    if (ec) return fail(AppError::io(ec));
  }
  // A profile that was never created counts as already empty; its folders are made next.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(AppError::io(ec));
  return create_dreamina_folders(profile);
}

// What CLI runs of an earlier start left running when that program and their launchers were
// killed outright. A failure costs nothing but a log line: the start goes on.
void end_abandoned_cli_runs(const fs::path& cli_runtime_dir) {
  auto ended = platform::end_abandoned_cli_runs(cli_runtime_dir);
  if (!ended) {
    log::logger("")->warn("cannot end abandoned CLI runs: {}", format_app_error(ended.error()));
  } else if (*ended > 0) {
    log::logger("")->info("ended {} process(es) left by abandoned CLI runs", *ended);
  }
}

Result<void> remove_marker(const fs::path& marker) {
  // A marker that is already gone is the wanted result, so it counts as success.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return fail(AppError::io_errno(errno));
  return {};
}

}  // namespace

Result<void> write_file_if_changed(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (auto current = files::read_file_bytes(path, bytes.size()); current && *current == bytes) {
    struct stat st {};
    const bool needs_exec = (mode & S_IXUSR) != 0;
    // Matching bytes are not enough for an executable: a launcher left at 0644 is written again
    // with 0755. Only the owner's execute bit is compared, so 0700 is left as it is. A file that
    // is missing or cannot be read falls through to the write.
    if (!needs_exec || (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0)) return {};
  }
  return files::atomic_write_file(files::real_file_env(), path, bytes, mode);
}

Result<void> prepare_cli_profiles(const fs::path& data_dir, const platform::StopWaits& waits) {
  const fs::path marker = data_dir / kCliLoginResetMarker;
  if (!QV_TRY(marker_present(marker))) return {};
  // Launchers stop first, so none can write a login back after it is cleared. The marker goes
  // last: a failure or a crash in between leaves it, and the next call repeats the whole reset, so
  // every step must bear being run twice.
  QV_TRY(stop_launchers(data_dir, waits));
  QV_TRY(platform::clear_credential_entry());
  QV_TRY(providers::codex::remove_codex_login(data_dir));
  QV_TRY(reset_dreamina_profile(data_dir));
  return remove_marker(marker);
}

Result<void> provision_cli_profiles() {
  const fs::path launcher = QV_TRY(platform::cli_launcher_path());
  const fs::path data_dir = *platform::app_data_dir();
  // Two levels above the launcher file is the folder that holds all the launcher folders, so runs
  // started from any of them are covered.
  end_abandoned_cli_runs(launcher.parent_path().parent_path());
  // Checked before any folder is created, so a refused layout is left as it was found.
  QV_TRY(providers::codex::check_cli_profile_layout(data_dir));
  const fs::path codex_home = providers::codex::codex_profile_dir(data_dir);
  QV_TRY(create_folders(codex_home));
  QV_TRY(create_dreamina_folders(providers::dreamina::dreamina_profile_dir(data_dir)));
  QV_TRY(write_file_if_changed(codex_home / "config.toml", providers::codex::kCodexConfigToml));
  QV_TRY(create_folders(launcher.parent_path()));
  QV_TRY(write_file_if_changed(launcher, cli_launcher_image(), 0755));
  // The registry library is written beside the launcher, into the folder created above.
  return write_file_if_changed(launcher.parent_path() / kRegistryName, cli_registry_image(), 0755);
}

}  // namespace qv::shell
