// Places in the application data directory that several areas share, and the test of whether
// a file lies in a folder the library manages.
#pragma once

#include <filesystem>
#include <optional>

#include "core/library/library_paths.h"
#include "support/app_error.h"
#include "support/version.h"

namespace qv::lib {

inline constexpr char kAppDataDirEnv[] = "QUORVELLE_APP_DATA_DIR";
inline constexpr char kAppIdentifier[] = "com.quorvelle.desktop";
inline constexpr const auto& kReleaseVersion = kVersion;

// $QUORVELLE_APP_DATA_DIR when set, else $XDG_DATA_HOME/com.quorvelle.desktop, else
// ~/.local/share/com.quorvelle.desktop; nothing when no home folder can be found. Nothing on
// disk is checked or created.
std::optional<std::filesystem::path> app_data_dir();

// app_data_dir()/cli-profiles, .../cli-profiles/codex, .../cli-runtime/<release>/cli-launcher.
// Without a data directory they fail (Other "Quorvelle app data directory unavailable", and
// "app data directory" for the launcher) instead of stopping the program.
Result<std::filesystem::path> cli_profiles_dir();
Result<std::filesystem::path> codex_home_dir();
Result<std::filesystem::path> cli_launcher_path();

// The managed media folder (canonical) that holds `path`, or nothing. Managed folders, in
// order: images, thumbnails, and from the data folder "收集箱", "全局素材" and every project
// folder. Links are resolved first; a path that cannot be canonicalised is not managed.
std::optional<std::filesystem::path> is_library_managed_path(
    const core::library::LibraryPaths& paths, const std::filesystem::path& path);

}  // namespace qv::lib
