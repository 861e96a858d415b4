/*
 * Resolves the shared data locations from the environment and the user database, and decides which
 * library folder a file belongs to. The profile and launcher paths all build on app_data_dir() and
 * turn its empty answer into an error. The managed-folder test does read the disk, because both
 * sides are canonicalised before they are compared.
 */
#include "lib/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qv::lib {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset: with HOME="" home_dir() goes on to the passwd entry.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> home_dir() {
  if (auto h = env_path("HOME")) return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir && *pw->pw_dir) {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

// True when `p` is `dir` or lies below it, compared component by component.
bool starts_with_components(const fs::path& p, const fs::path& dir) {
  // Components, not characters: for dir /a/b, /a/b/c.png matches but /a/bc does not, though it
  // shares the text prefix.
  auto pi = p.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> app_data_dir() {
  if (auto explicit_dir = env_path(kAppDataDirEnv)) return explicit_dir;
  // A relative value is passed over, as it would depend on the working directory; the explicit
  // override above is taken as it stands.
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

std::optional<fs::path> is_library_managed_path(const core::library::LibraryPaths& paths,
                                                const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;

  std::vector<fs::path> folders = {paths.images_dir, paths.thumbnails_dir};
  if (paths.file_workspace) {
    auto config = core::file_workspace::file_workspace_config_snapshot(*paths.file_workspace);
    if (config.root) {
      folders.push_back(*config.root / "收集箱");
      folders.push_back(*config.root / "全局素材");
    }
    for (const auto& [id, folder] : config.projects) folders.push_back(folder);
  }
  for (const auto& folder : folders) {
    const fs::path dir = fs::canonical(folder, ec);
    // A folder that does not exist is skipped, so it cannot hide a match further on.
    if (ec) continue;
    if (starts_with_components(canonical, dir)) return dir;
  }
  return std::nullopt;
}

}  // namespace qv::lib
