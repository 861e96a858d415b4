/*
 * Gives each project a folder named after it and remembers that folder in the workspace
 * configuration. A configured folder is reused after a check; otherwise project_folder_path
 * derives a path, and the folder is created and saved within with_config.
 */
#include "core/file_workspace/project_folders.h"

#include <system_error>

#include "support/files.h"
#include "support/unicode.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;

namespace {

// The id ends up in a folder name, so dots, slashes and, unlike in asset ids, underscores are
// refused.
bool valid_project_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_existing_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

Result<fs::path> project_folder_path(const fs::path& root, std::string_view project_id,
                                     std::string_view name) {
  if (!valid_project_id(project_id)) return fail(other_error("无效项目标识"));
  const std::string valid = text::to_valid_utf8_lossy(name);
  std::string kept;
  std::size_t count = 0;
  // The limit of 60 counts kept characters, not bytes, and dropped ones do not use it up: "a:b"
  // becomes "ab" with a count of 2.
  for (std::size_t i = 0; i < valid.size() && count < 60;) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view ch(valid.data() + i, len);
    i += len;
    char32_t cp = lead;
    // Control characters from 0x80 to 0x9F take two bytes, so C2 85 decodes to 0x85 and is
    // dropped. Longer characters keep their lead byte in `cp`, at least 0xE0, and never match.
    if (len == 2) cp = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3F);
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    const bool reserved =
        len == 1 && std::string_view("<>:\"/\\|?*").find(ch[0]) != std::string_view::npos;
    if (control || reserved) continue;
    kept.append(ch);
    ++count;
  }
  std::string cleaned(text::trim_white_space(kept));
  while (!cleaned.empty() && cleaned.back() == '.') cleaned.pop_back();
  if (cleaned.empty()) cleaned = "未命名项目";
  return root / "项目" / (cleaned + "-" + std::string(project_id));
}

Result<fs::path> ensure_project_workspace_folder(FileWorkspaceState& state,
                                                 const std::string& project_id,
                                                 const std::string& name) {
  if (!valid_project_id(project_id)) return fail(other_error("无效项目标识"));
  const auto snapshot = file_workspace_config_snapshot(state);
  if (auto it = snapshot.projects.find(project_id); it != snapshot.projects.end()) {
    if (!is_existing_folder(it->second))
      return fail(other_error("项目目录不可用，请重新连接原目录"));
    return probe_folder_writable(state.file_env(), it->second);
  }
  const fs::path root = QV_TRY(require_file_root(state));
  return state.with_config([&](FileWorkspaceConfig& config) -> Result<fs::path> {
    // Looked up again because another call may have added the project since the snapshot.
    if (auto it = config.projects.find(project_id); it != config.projects.end()) {
      return probe_folder_writable(state.file_env(), it->second);
    }
    const fs::path folder = QV_TRY(project_folder_path(root, project_id, name));
    QV_TRY(files::create_folders(state.file_env(), folder.parent_path()));
    QV_TRY(files::create_new_folder(state.file_env(), folder));
    // The live configuration changes only after the edited copy is saved, so a failed save leaves
    // it as it was.
    FileWorkspaceConfig copy = config;
    copy.projects[project_id] = folder;
    if (auto saved = save_file_workspace_config(state.file_env(), state.config_file(), copy);
        !saved) {
      std::error_code ec;
      fs::remove(folder, ec);
      return fail(saved.error());
    }
    config = std::move(copy);
    return folder;
  });
}

}  // namespace qv::core::file_workspace
