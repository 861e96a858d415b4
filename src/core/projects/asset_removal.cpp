/*
 * Removes one asset by reading its row once, rejecting a move out that has no origin to return to,
 * and then branching on the mode. Keep only unlinks the asset from the given project, and delete
 * hands over to the library's own deletion. Move out first makes sure a file is at the origin,
 * then drops the record. The database lock is held from the row read until a branch releases it
 * for file deletion, so the order of lock release and deletion calls matters.
 */
#include "core/projects/asset_removal.h"

#include <system_error>

#include "core/assets/asset.h"
#include "core/assets/asset_delete.h"
#include "core/assets/project_membership.h"
#include "core/file_workspace/moves.h"
#include "core/projects/projects.h"
#include "support/json_write.h"
#include "support/log.h"

namespace qv::core::projects {
namespace fs = std::filesystem;

namespace {

// A copy of the columns, so that the paths and the name can still be used after the lock is
// released and the row deleted.
struct AssetRow {
  std::string name;
  std::optional<std::string> origin_path;
  std::optional<std::string> store_path;
  std::optional<std::string> thumb_path;
  std::optional<std::string> source;
};

std::optional<fs::path> origin_of(const AssetRow& row) {
  if (!row.origin_path) return std::nullopt;
  return fs::path(*row.origin_path);
}

// One deferred transaction: hide the asset's visible nodes in the project, drop the membership.
Result<std::int64_t> unlink_from_project(db::DbConn& conn, const std::string& asset_id,
                                         const std::string& project_id) {
  // Both changes share the transaction, so the canvas cannot lose its nodes while the membership
  // remains, or the reverse.
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(assets::hide_asset_canvas_nodes(conn, asset_id, project_id));
  const auto removed = QV_TRY(assets::remove_project_member(conn, project_id, asset_id));
  QV_TRY(tx.commit());
  return removed;
}

// Whether the library's copy may go once a file is back at the origin: only when that file has
// the copy's size and content, or the copy is already gone. A user who put another file there
// must not lose the one the library kept.
bool library_copy_is_expendable(const fs::path& store, const fs::path& origin) {
  std::error_code ec;
  const auto store_size = fs::file_size(store, ec);
  // Only a missing copy counts as expendable; any other error, such as denied access, keeps it.
  if (ec) return ec == std::errc::no_such_file_or_directory;
  const auto origin_size = fs::file_size(origin, ec);
  // Comparing sizes first avoids hashing two files that cannot be equal.
  if (ec || origin_size != store_size) return false;
  auto store_hash = file_workspace::fingerprint_file(store);
  auto origin_hash = file_workspace::fingerprint_file(origin);
  // A file that cannot be hashed counts as different, so the copy is kept when in doubt.
  return store_hash && origin_hash && *store_hash == *origin_hash;
}

}  // namespace

Result<AssetRemovalMode> parse_asset_removal_mode(std::string_view text) {
  if (text == "keep") return AssetRemovalMode::kKeep;
  if (text == "move_out") return AssetRemovalMode::kMoveOut;
  if (text == "delete") return AssetRemovalMode::kDelete;
  return fail(other_error("未知删除模式: " + std::string(text)));
}

nlohmann::ordered_json serialize_asset_removal_outcome(const AssetRemovalOutcome& o) {
  return json::write_json(o);
}

bool has_no_user_original(const std::optional<std::string>& origin_path,
                          const std::optional<std::string>& source) {
  if (!origin_path) return true;
  if (source && *source == "extension") return true;
  // Slashes and ASCII case are unified so that one set of markers fits all platforms:
  // `C:\Temp\quorvelle-upload-1.png` becomes `c:/temp/quorvelle-upload-1.png` and matches
  // `/temp/`.
  std::string p = *origin_path;
  for (char& c : p) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kPrefixes[] = {"quorvelle-upload-", "quorvelle-cloud-",
                                                   "quorvelle-dreamina-"};
  auto followed_by_prefix = [&](std::string_view marker) {
    // Every occurrence of the marker is tried, and the prefix must follow it directly. In
    // `/tmp/tmp/quorvelle-cloud-x` the match at 0 is followed by `tmp/`, so the search resumes at
    // 1 and succeeds at 4.
    for (auto pos = p.find(marker); pos != std::string::npos; pos = p.find(marker, pos + 1)) {
      const std::string_view rest = std::string_view(p).substr(pos + marker.size());
      for (auto prefix : kPrefixes) {
        if (rest.starts_with(prefix)) return true;
      }
    }
    return false;
  };
  if (followed_by_prefix("/temp/") || followed_by_prefix("/tmp/")) return true;
  // `/t/` is too common a folder name to count by itself, so it is accepted only below the macOS
  // per-user temporary roots.
  if ((p.starts_with("/var/folders/") || p.starts_with("/private/var/folders/")) &&
      followed_by_prefix("/t/")) {
    return true;
  }
  return false;
}

Result<AssetRemovalOutcome> delete_asset_with_mode_blocking(
    const assets::LibraryPaths& paths, file_workspace::FileWorkspaceState* data_folder,
    db::Database& db, const std::string& asset_id, AssetRemovalMode mode,
    const std::optional<std::string>& project_id) {
  AssetRemovalOutcome out;
  // Optional so that the lock can be given back midway: `delete_asset_blocking` is handed the
  // database itself and is called only after a reset.
  std::optional<db::DbConn> conn(db.lock());
  auto row = QV_TRY(conn->query_optional(
      "SELECT name, origin_path, store_path, thumb_path, source FROM assets WHERE id = ?1",
      [](const db::Statement& s) {
        return AssetRow{s.get_text(0), s.get_opt_text(1), s.get_opt_text(2), s.get_opt_text(3),
                        s.get_opt_text(4)};
      },
      asset_id));
  if (!row) return fail(AppError::not_found("asset " + asset_id));

  if (mode == AssetRemovalMode::kMoveOut) {
    if (QV_TRY(conn->query_value<bool>(
            "SELECT EXISTS(SELECT 1 FROM external_assets WHERE asset_id=?1)", asset_id))) {
      return fail(other_error("外部原图不由栖羽管理，请移除引用"));
    }
    // Besides refusing the request, this guarantees that `origin_path` is set for the rest of the
    // move out, which dereferences it unchecked.
    if (has_no_user_original(row->origin_path, row->source)) {
      return fail(other_error("该素材没有可恢复的原始文件位置，请使用物理删除"));
    }
  }
  // Stays false without a project id, so such a move out applies to the asset as a whole.
  bool shared = false;
  if (project_id) {
    shared = QV_TRY(conn->query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = ?1 AND pa.project_id "
        "!= ?2)",
        asset_id, *project_id));
  }

  switch (mode) {
    case AssetRemovalMode::kKeep:
      // Without a project there is no membership to drop, and the outcome is all zeros.
      if (project_id) {
        out.removed_members =
            static_cast<std::uint64_t>(QV_TRY(unlink_from_project(*conn, asset_id, *project_id)));
      }
      return out;
    case AssetRemovalMode::kDelete:
      conn.reset();
      QV_TRY(assets::delete_asset_blocking(paths, data_folder, db, asset_id));
      out.deleted_assets = 1;
      return out;
    case AssetRemovalMode::kMoveOut:
      break;
  }

  // Other projects still need the library file, so only this membership goes and nothing is moved
  // back. The name is reported if the user has no file at the origin.
  if (project_id && shared) {
    out.removed_members =
        static_cast<std::uint64_t>(QV_TRY(unlink_from_project(*conn, asset_id, *project_id)));
    if (!optional_path_exists(origin_of(*row))) out.failed_moves.push_back(row->name);
    return out;
  }

  const std::string& origin = *row->origin_path;
  // Remembered from before the move, because afterwards a file is at the origin either way and the
  // comparison below is needed only for one that was already there.
  const bool origin_was_there = optional_path_exists(origin_of(*row));
  if (!origin_was_there) {
    // With neither an origin file nor a library copy there is nothing to give back, so the record
    // is kept.
    if (!row->store_path) {
      out.failed_moves.push_back(row->name);
      return out;
    }
    // The row is still untouched here, so a failed move leaves the asset in the library as it was.
    if (auto moved = move_file_no_overwrite(db.file_env(), *row->store_path, origin); !moved) {
      log::logger("core::projects")
          ->warn("move asset {} back to {} failed: {}", asset_id, origin,
                 format_app_error(moved.error()));
      out.failed_moves.push_back(row->name);
      return out;
    }
    out.moved_files = 1;
  }

  if (row->store_path && *row->store_path == origin) {
    // The library file is the user's own file in place: only the record and the thumbnail go.
    {
      // The inner scope ends the transaction object before the connection it was opened on is
      // released.
      auto tx = QV_TRY(conn->transaction());
      QV_TRY(assets::hide_asset_canvas_nodes(*conn, asset_id, std::nullopt));
      QV_TRY(assets::delete_asset_row(*conn, asset_id));
      QV_TRY(tx.commit());
    }
    conn.reset();
    // A thumbnail path equal to the origin would name the user's own file, so it is skipped; the
    // store path is passed as empty for the same reason.
    if (row->thumb_path && *row->thumb_path != origin) {
      assets::delete_asset_files(paths, data_folder, std::nullopt, row->thumb_path,
                                 row->origin_path);
    }
  } else {
    conn.reset();
    // After a successful move back there is no second file to compare, so only an origin file that
    // was there beforehand is checked.
    if (origin_was_there && row->store_path &&
        !library_copy_is_expendable(*row->store_path, origin)) {
      log::logger("core::projects")
          ->warn("move asset {} out kept it in the library: {} is not the same file as {}",
                 asset_id, origin, *row->store_path);
      out.failed_moves.push_back(row->name);
      return out;
    }
    QV_TRY(assets::delete_asset_blocking(paths, data_folder, db, asset_id));
  }
  out.deleted_assets = 1;
  return out;
}

}  // namespace qv::core::projects
