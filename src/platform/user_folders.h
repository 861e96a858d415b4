// The user's pictures and documents folders as the desktop's folder settings (user-dirs.dirs)
// name them.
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

// The same for any folder key of that file, such as "XDG_DOCUMENTS_DIR".
std::optional<std::filesystem::path> user_dir_from_user_dirs(std::string_view text,
                                                             std::string_view key,
                                                             const std::filesystem::path& home);

// The user's Documents folder: the XDG_DOCUMENTS_DIR line of user-dirs.dirs in `config_home`
// (else in home/.config), else home/Documents, whether it exists yet or not.
std::filesystem::path documents_dir(const std::filesystem::path& home,
                                    const std::optional<std::filesystem::path>& config_home);

// The user's pictures folder: the XDG_PICTURES_DIR line of user-dirs.dirs in `config_home`
// (else in home/.config), else home/Pictures when that is a folder, else `home` itself. Reads
// the settings file; an unreadable one counts as missing.
std::filesystem::path pictures_dir(const std::filesystem::path& home,
                                   const std::optional<std::filesystem::path>& config_home);

}  // namespace qv::platform
