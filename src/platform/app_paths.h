// Places in the application data directory that several areas share, and the default folder
// for the user's pictures.
#pragma once

#include <filesystem>
#include <optional>

#include "support/app_error.h"
#include "support/version.h"

namespace qv::platform {

inline constexpr char kAppDataDirEnv[] = "QUORVELLE_APP_DATA_DIR";
inline constexpr char kAppIdentifier[] = "com.quorvelle.desktop";
inline constexpr const auto& kReleaseVersion = kVersion;
inline constexpr char kDefaultFileRootName[] = "QuorvelleLibrary";

// $HOME when set, else the home folder of the user's password entry; nothing without either.
std::optional<std::filesystem::path> home_dir();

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

// $XDG_CONFIG_HOME when it is absolute, else ~/.config; nothing without a home folder.
std::optional<std::filesystem::path> user_config_dir();

// The default data-folder root: "QuorvelleLibrary" in the user's pictures folder (see
// pictures_dir in user_folders.h). A build tree or a read-only install is no place for the
// user's pictures, so the program's own folder is never used. Fails with Other "unable to
// resolve the home folder" when there is none. Creates nothing.
Result<std::filesystem::path> default_file_root();

}  // namespace qv::platform
