// The user's pictures folder as the desktop's folder settings (user-dirs.dirs) name it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::platform {

// The value of the last XDG_PICTURES_DIR line of a user-dirs.dirs text, with a leading $HOME
// replaced by `home`, backslash escapes undone and a trailing slash dropped. Nothing when no
// line names the folder, or its value is neither "$HOME…" nor an absolute path (the format
// allows no other).
std::optional<std::filesystem::path> pictures_dir_from_user_dirs(std::string_view text,
                                                                 const std::filesystem::path& home);

// The user's pictures folder: the XDG_PICTURES_DIR line of user-dirs.dirs in `config_home`
// (else in home/.config), else home/Pictures when that is a folder, else `home` itself. Reads
// the settings file; an unreadable one counts as missing.
std::filesystem::path pictures_dir(const std::filesystem::path& home,
                                   const std::optional<std::filesystem::path>& config_home);

}  // namespace qv::platform
