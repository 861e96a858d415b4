/*
 * Renames the files first and updates the row last, since the update needs the paths the files
 * really ended up with. Every move that changed a path is noted in a list, and each later failure
 * replays that list backwards before returning. The lock is taken anew for each statement, so the
 * row can vanish in between; the count of updated rows reveals that.
 */
#include "core/assets/asset_rename.h"

#include <atomic>
#include <filesystem>
#include <optional>

#include "core/assets/asset_delete.h"
#include "core/assets/rename_target.h"
#include "core/file_workspace/external_files.h"
#include "core/file_workspace/file_names.h"
#include "support/files.h"
#include "support/log.h"
#include "support/paths_text.h"
#include "support/unicode.h"

namespace qv::core::assets {
namespace {

namespace fs = std::filesystem;

auto lg() { return log::logger("core::library::rename"); }

struct StoredFiles {
  std::optional<std::string> store_path;
  std::optional<std::string> thumb_path;
  std::optional<std::string> origin_path;
};

AppError no_local_file() { return other_error("该素材没有本地文件，无法重命名"); }

// One file renamed by this call, so that a later failure can put it back.
struct Moved {
  fs::path from;
  fs::path to;
};

void put_back(files::FileEnv& env, const std::vector<Moved>& moved) {
  // Undoes the latest move first. A file that cannot be put back is logged and the others are
  // still tried, so the caller returns its own error and not this one.
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (auto r = files::rename_or_copy_file(env, it->to, it->from); !r) {
      lg()->warn("rename back failed for {}: {}", text::path_text(it->to),
                 format_app_error(r.error()));
    }
  }
}

}  // namespace

namespace detail {
constinit support::PausePoints rename_pauses;
}  // namespace detail

Result<void> rename_asset_blocking(const LibraryPaths& paths,
                                   file_workspace::FileWorkspaceState* data_folder,
                                   db::Database& db, const std::string& asset_id,
                                   const std::string& new_name) {
  // An external reference is settled here with a record update alone, before any path is read or
  // file touched.
  if (QV_TRY(file_workspace::is_external_reference(db, asset_id))) {
    auto conn = db.lock();
    QV_TRY(conn.execute("UPDATE assets SET name=?2,name_manual=1 WHERE id=?1", asset_id, new_name));
    return {};
  }

  std::optional<StoredFiles> row;
  {
    auto conn = db.lock();
    row = QV_TRY(conn.query_optional(
        "SELECT store_path, thumb_path, origin_path FROM assets WHERE id = ?1",
        [](const db::Statement& s) {
          return StoredFiles{s.get_opt_text(0), s.get_opt_text(1), s.get_opt_text(2)};
        },
        asset_id));
  }
  // A missing row and a row without a stored file give the same failure.
  if (!row || !row->store_path) return fail(no_local_file());

  const std::string stem = file_workspace::sanitize_file_name(new_name, asset_id);
  std::vector<Moved> moved;

  const fs::path old_store(*row->store_path);
  const fs::path new_store =
      QV_TRY(move_to_rename_target(db.file_env(), old_store, stem, asset_id));
  // A file that kept its path is not noted, as there is nothing to undo.
  if (new_store != old_store) moved.push_back({old_store, new_store});

  std::optional<fs::path> new_thumb;
  // Renaming again would look for a file that has already left its old path, so the thumbnail just
  // takes the new one.
  if (row->thumb_path && *row->thumb_path == *row->store_path) {
    new_thumb = new_store;  // one file serves both and has just been renamed
  } else if (row->thumb_path) {
    const fs::path old_thumb(*row->thumb_path);
    auto thumb = move_to_rename_target(db.file_env(), old_thumb, stem, asset_id);
    // The stored file may already have moved, so it goes back before the error is returned.
    if (!thumb) {
      put_back(db.file_env(), moved);
      return fail(thumb.error());
    }
    if (*thumb != old_thumb) moved.push_back({old_thumb, *thumb});
    new_thumb = *thumb;
  }

  std::optional<std::string> thumb_text;
  if (new_thumb) thumb_text = text::path_text(*new_thumb);
  detail::rename_pauses.at("files-moved");
  // The lambda confines the lock to the update, so the files below are put back without holding
  // it.
  auto updated = [&]() -> Result<std::int64_t> {
    auto conn = db.lock();
    return conn.execute(
        "UPDATE assets SET name = ?1, store_path = ?2, thumb_path = ?3, name_manual = 1 "
        "WHERE id = ?4",
        new_name, text::path_text(new_store), thumb_text, asset_id);
  }();
  if (!updated) {
    put_back(db.file_env(), moved);
    return fail(updated.error());
  }
  // The statement succeeded but matched no row, which differs from a database error.
  if (*updated == 0) {
    // The row went while the files moved: a delete took it and looked for the files under their
    // old names. They go back there and are removed as that delete would have removed them.
    put_back(db.file_env(), moved);
    delete_asset_files(paths, data_folder, row->store_path, row->thumb_path, row->origin_path);
    return fail(no_local_file());
  }
  return {};
}

}  // namespace qv::core::assets
