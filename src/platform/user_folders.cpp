/*
 * Works out where the user's pictures and documents folders are from the text of user-dirs.dirs,
 * with paths under home as the fallback. Both lookups read the whole file and pass it through one
 * shared parser that goes line by line and keeps the last usable value. A folder the file names is
 * returned without a check that it exists.
 */
#include "platform/user_folders.h"

#include <string>

#include "support/files.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The folder one "<key>=…" line names, or nothing when the line is another one.
std::optional<fs::path> line_value(std::string_view line, std::string_view key,
                                   const fs::path& home) {
  line = skip_blanks(line);
  // The test for '=' below completes this one: a longer name that merely begins with the key, such
  // as XDG_PICTURES_DIR_OLD, passes here and is turned away there.
  if (!line.starts_with(key)) return std::nullopt;
  line = skip_blanks(line.substr(key.size()));
  if (!line.starts_with('=')) return std::nullopt;
  line = skip_blanks(line.substr(1));
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);

  bool under_home = false;
  // $HOME counts only as a whole word, so "$HOMEWORK" drops to the next test and is rejected as
  // not absolute.
  if (line.starts_with("$HOME") && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
    under_home = true;
    line.remove_prefix(5);
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  std::string value;
  for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
    // A backslash makes the next character literal, so \" does not end the value; one at the very
    // end of the line stays as it is.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value.push_back(line[i]);
  }
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  if (!under_home) return fs::path(value);
  if (value.empty() || value == "/") return home;
  // relative_path drops the leading slash, since joining an absolute path would replace home:
  // "$HOME/Pictures/" is "/Pictures" by now and gives home/Pictures.
  return home / fs::path(value).relative_path();
}

}  // namespace

std::optional<fs::path> user_dir_from_user_dirs(std::string_view text, std::string_view key,
                                                const fs::path& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The last line wins, as for the desktop's own readers.
    if (auto value = line_value(line, key, home)) found = std::move(value);
  }
  return found;
}

std::optional<fs::path> pictures_dir_from_user_dirs(std::string_view text, const fs::path& home) {
  return user_dir_from_user_dirs(text, "XDG_PICTURES_DIR", home);
}

fs::path pictures_dir(const fs::path& home, const std::optional<fs::path>& config_home) {
  const fs::path settings = config_home.value_or(home / ".config") / "user-dirs.dirs";
  if (auto text = files::read_file_bytes(settings)) {
    if (auto named = pictures_dir_from_user_dirs(*text, home)) return *named;
  }
  // With an error code the check answers false instead of throwing, which leads to home.
  std::error_code ec;
  if (fs::is_directory(home / "Pictures", ec)) return home / "Pictures";
  return home;
}

fs::path documents_dir(const fs::path& home, const std::optional<fs::path>& config_home) {
  const fs::path settings = config_home.value_or(home / ".config") / "user-dirs.dirs";
  if (auto text = files::read_file_bytes(settings)) {
    if (auto named = user_dir_from_user_dirs(*text, "XDG_DOCUMENTS_DIR", home)) return *named;
  }
  return home / "Documents";
}

}  // namespace qv::platform
