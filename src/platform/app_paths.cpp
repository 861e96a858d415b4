/*
 * Works out per-user folders from environment variables first and the home folder second. home_dir
 * backs the other lookups, and app_data_dir is the root under which the profile and launcher paths
 * are built. A missing folder travels as an empty optional and becomes an error in the functions
 * that return a Result.
 */
#include "platform/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/user_folders.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// A variable set to an empty text counts as unset, so HOME="" falls through to the password entry.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = env_path("HOME")) return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir && *pw->pw_dir) {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> app_data_dir() {
  // Taken as it stands, even when relative; a relative XDG_DATA_HOME is skipped and the home
  // folder used.
  if (auto explicit_dir = env_path(kAppDataDirEnv)) return explicit_dir;
  if (auto xdg = env_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) {
    return *xdg / kAppIdentifier;
  }
  if (auto home = home_dir()) return *home / ".local" / "share" / kAppIdentifier;
  return std::nullopt;
}

Result<fs::path> cli_profiles_dir() {
  auto dir = app_data_dir();
  if (!dir) return fail(AppError::other("Quorvelle app data directory unavailable"));
  return *dir / "cli-profiles";
}

Result<fs::path> codex_home_dir() { return QV_TRY(cli_profiles_dir()) / "codex"; }

Result<fs::path> cli_launcher_path() {
  auto dir = app_data_dir();
  if (!dir) return fail(AppError::other("app data directory"));
  return *dir / "cli-runtime" / kReleaseVersion / "cli-launcher";
}

namespace {

// The standard ignores a relative XDG_CONFIG_HOME.
std::optional<fs::path> xdg_config_home() {
  auto config_home = env_path("XDG_CONFIG_HOME");
  if (config_home && !config_home->is_absolute()) config_home.reset();
  return config_home;
}

}  // namespace

std::optional<fs::path> user_config_dir() {
  if (auto config_home = xdg_config_home()) return config_home;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

Result<fs::path> default_file_root() {
  const auto home = home_dir();
  if (!home) return fail(AppError::other("unable to resolve the home folder"));
  // Without an absolute XDG_CONFIG_HOME, pictures_dir is given nothing rather than ~/.config.
  return pictures_dir(*home, xdg_config_home()) / kDefaultFileRootName;
}

}  // namespace qv::platform
