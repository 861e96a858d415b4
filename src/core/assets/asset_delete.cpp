/*
 * Deletes an asset from the database first and from disk second, so a failed transaction leaves
 * the files alone. The delete reads the file paths while the row still exists, commits under the
 * lock, then passes them on once the lock is released. Each path then goes through a chain of
 * checks before it is unlinked, and a file that fails one stays on disk with a logged warning.
 */
#include "core/assets/asset_delete.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/assets/asset.h"
#include "support/log.h"

namespace qv::core::assets {
namespace {

namespace fs = std::filesystem;

auto lg() { return log::logger("core::library::delete"); }

struct StoredFiles {
  std::optional<std::string> store_path;
  std::optional<std::string> thumb_path;
  std::optional<std::string> origin_path;
};

// Compares the files on disk, not the path text, so another spelling of the path or a hard link to
// the original also matches. A missing origin or a failed lookup counts as different.
bool same_file(const fs::path& a, const std::optional<std::string>& b) {
  if (!b) return false;
  std::error_code ec;
  return fs::equivalent(a, fs::path(*b), ec) && !ec;
}

void remove_library_file(const LibraryPaths& paths, file_workspace::FileWorkspaceState* data_folder,
                         const std::string& path_text,
                         const std::optional<std::string>& origin_path) {
  const fs::path path(path_text);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is not a folder, so no file can exist there either.
    if (errno == ENOENT || errno == ENOTDIR) return;  // already gone
    lg()->warn("delete file failed for {}: {}", path_text, std::strerror(errno));
    return;
  }
  // lstat does not follow links, so a link is seen here as itself and not as its target.
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
    lg()->warn("delete file skipped for {}: not a plain file", path_text);
    return;
  }
  if (!is_library_managed_path(paths, data_folder, path)) {
    lg()->warn("delete file skipped for {}: not in a library folder", path_text);
    return;
  }
  if (same_file(path, origin_path)) {
    lg()->warn("delete file skipped for {}: it is the asset's original file", path_text);
    return;
  }
  // ENOENT here means the file vanished after the lstat above, which is the wanted result.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    lg()->warn("delete file failed for {}: {}", path_text, std::strerror(errno));
  }
}

}  // namespace

Result<void> hide_asset_canvas_nodes(db::DbConn& conn, std::string_view asset_id,
                                     const std::optional<std::string>& project_id) {
  // A null project_id makes the ?2 test true for every project. Nodes already hidden keep their
  // first hidden_at.
  QV_TRY(
      conn.execute("UPDATE canvas_nodes SET hidden_at = ?3, updated_at = ?3 "
                   "WHERE asset_id = ?1 AND (?2 IS NULL OR project_id = ?2) AND hidden_at IS NULL",
                   asset_id, project_id, conn.clock().unix_seconds()));
  return {};
}

Result<void> delete_asset_blocking(const LibraryPaths& paths,
                                   file_workspace::FileWorkspaceState* data_folder,
                                   db::Database& db, std::string_view asset_id) {
  bool external = false;
  StoredFiles files;
  {
    auto conn = db.lock();
    // Read before the delete, under the same lock, because the answer decides below whether files
    // may be touched.
    external = QV_TRY(conn.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM external_assets WHERE asset_id=?1)", asset_id));
    auto row = QV_TRY(conn.query_optional(
        "SELECT store_path, thumb_path, origin_path FROM assets WHERE id = ?1",
        [](const db::Statement& s) {
          return StoredFiles{s.get_opt_text(0), s.get_opt_text(1), s.get_opt_text(2)};
        },
        asset_id));
    // Without a row all paths stay empty, and the file step then does nothing.
    if (row) files = std::move(*row);
    auto tx = QV_TRY(conn.transaction());
    QV_TRY(hide_asset_canvas_nodes(conn, asset_id, std::nullopt));
    QV_TRY(delete_asset_row(conn, asset_id));
    QV_TRY(tx.commit());
  }
  if (!external) {
    delete_asset_files(paths, data_folder, files.store_path, files.thumb_path, files.origin_path);
  }
  return {};
}

void delete_asset_files(const LibraryPaths& paths, file_workspace::FileWorkspaceState* data_folder,
                        const std::optional<std::string>& store_path,
                        const std::optional<std::string>& thumb_path,
                        const std::optional<std::string>& origin_path) {
  std::vector<std::string> handled;
  for (const auto* path : {&store_path, &thumb_path}) {
    if (!*path) continue;
    // When both paths are the same text, the second is skipped, so a refused file is warned about
    // once.
    if (std::find(handled.begin(), handled.end(), **path) != handled.end()) continue;
    handled.push_back(**path);
    remove_library_file(paths, data_folder, **path, origin_path);
  }
}

}  // namespace qv::core::assets
