/*
 * Registers outside media files in place, relocates or updates them, and turns them into stored
 * assets. Registering and updating share one path: the path is made canonical, library files are
 * sorted out, examine gathers the facts without holding a connection, and a record_ function
 * checks and writes them in one transaction. Copying fills a newly created library file first and
 * changes the records last, so a failure before the commit leaves the reference as it was. The
 * fingerprint ties the steps together: what was examined or copied is compared with what the
 * database accepted before anything is committed.
 */
#include "core/external_files/references.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/assets/ingest.h"
#include "core/file_workspace/external_files.h"
#include "core/file_workspace/external_preview.h"
#include "core/file_workspace/media_identity.h"
#include "core/file_workspace/moves.h"
#include "media/probe.h"
#include "media/thumbnail.h"
#include "media/video_thumbnail.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/paths_text.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::core::external_files {
namespace fs = std::filesystem;
namespace fw = file_workspace;

namespace {

constexpr std::string_view kChangedWhileWorking = "图片正在被修改，请稍后重试";

// Tells an absent row from a real database failure. The error may hold no database part at all, so
// that is tested first.
bool is_no_rows(const AppError& e) { return e.db_error() && e.db_error()->is_no_rows(); }

// Whether `path` is `folder` or lies below it, component by component and exactly.
bool inside_folder(const fs::path& path, const fs::path& folder) {
  // Both paths are walked in step, and the folder has to run out first. With folder /lib/images,
  // the path /lib/images2/a.png fails at the component images2, where a plain text prefix test
  // would accept it. A path equal to the folder counts as inside.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The images folder is made canonical too, since the comparison is by exact components: a link in
// the configured path would otherwise hide a match. If the folder can't be resolved, the call
// fails and doesn't answer false.
Result<bool> inside_images_folder(const assets::LibraryPaths& paths, const fs::path& canonical) {
  std::error_code ec;
  const fs::path images = fs::canonical(paths.images_dir, ec);
  if (ec) return fail(AppError::io(ec));
  return inside_folder(canonical, images);
}

// What the slow half of a registration learns about a file, read without the database lock.
struct Examined {
  std::string fingerprint;
  media::ProbeMeta meta;
  // Empty only for a video whose preview failed; it then goes into thumb_path as no value.
  std::optional<std::string> preview;
  std::optional<double> duration;  // none for pictures
};

// Fingerprint, probe, preview and fingerprint again: a file written meanwhile is refused. A
// video whose preview cannot be made goes on without one; a picture's failure is the result.
Result<Examined> examine(db::Database& db, const assets::LibraryPaths& paths,
                         const fs::path& canonical) {
  // The first fingerprint has to come before the probe and the preview. Only then does an equal
  // second one show that the facts and the picture belong to the same content as the recorded
  // fingerprint.
  Examined out;
  out.fingerprint = QV_TRY(fw::fingerprint_file(canonical));
  out.meta = QV_TRY(media::probe_media(canonical));
  const bool video = fw::has_video_extension(canonical);
  auto preview = fw::external_file_preview(db.file_env(), paths.root, canonical);
  if (preview) {
    out.preview = text::path_text(*preview);
  } else if (!video) {
    return fail(std::move(preview).error());
  }
  if (video) out.duration = out.meta.duration;
  if (QV_TRY(fw::fingerprint_file(canonical)) != out.fingerprint) {
    return fail(other_error(kChangedWhileWorking));
  }
  return out;
}

// Sizes are read inside the recording transaction, separately from the fingerprint. stat follows
// links, but callers pass a canonical path.
Result<std::int64_t> stat_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
  return static_cast<std::int64_t>(st.st_size);
}

// Reads the asset as committed, so callers return the database's view and not their own values.
// `missing` is the text for an id without a row, which differs by caller.
Result<assets::Asset> read_back(db::Database& db, const std::string& id, std::string_view missing) {
  auto asset = QV_TRY(assets::get_asset(db, id));
  if (!asset) return fail(other_error(missing));
  return std::move(*asset);
}

// The registration's transaction: the asset id that now stands for `key`.
Result<std::string> record_reference(db::Database& db, const std::string& key,
                                     const fs::path& canonical, const Examined& file) {
  // One lock and transaction cover the lookup and the inserts, so two registrations of the same
  // path through this database can't both find it free. Returns before the commit record nothing.
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  auto found = fw::find_external_by_path(conn, key);
  if (found) {
    // A stored fingerprint means the path still belongs to a live reference, so it is compared
    // directly. Without one the asset was already copied into the library, and its stored copy is
    // hashed instead. In both cases equal content reuses the existing id and different content is
    // refused.
    if (found->fingerprint) {
      if (*found->fingerprint != file.fingerprint) {
        return fail(other_error("原图片内容已变化，请在「外部引用」中确认更新后再使用"));
      }
    } else if (QV_TRY(fw::fingerprint_file(found->store_path)) != file.fingerprint) {
      return fail(other_error(
          "此路径已有转存素材，但原图片已变化；请通过导入创建新素材，或将新图片另存后引用"));
    }
    QV_TRY(tx.commit());
    return found->asset_id;
  }
  // Only "no rows" means the path is new; another lookup error must not lead to an insert.
  if (!is_no_rows(found.error())) return fail(std::move(found).error());

  const std::string id = ids::new_ulid(conn.clock());
  const std::int64_t size = QV_TRY(stat_size(canonical));
  // ?4 is used twice, so origin_path and store_path both start as the outside path. library_hidden
  // is 1, which keeps the reference out of the library.
  QV_TRY(tx.execute(
      "INSERT INTO assets(id,name,ext,origin_path,store_path,thumb_path,size,width,height,source,"
      "library_hidden,created_at) VALUES(?1,?2,?3,?4,?4,?5,?6,?7,?8,'external',1,?9)",
      id, text::path_text(canonical.stem()), file.meta.ext, key, file.preview, size,
      static_cast<std::int64_t>(file.meta.width), static_cast<std::int64_t>(file.meta.height),
      conn.clock().unix_seconds()));
  QV_TRY(tx.execute("UPDATE assets SET duration=?2 WHERE id=?1", id, file.duration));
  QV_TRY(tx.execute("INSERT INTO external_assets(asset_id,fingerprint) VALUES(?1,?2)", id,
                    file.fingerprint));
  // This row is what lets a later registration find the asset by path, even after store_path has
  // moved on to a library copy.
  QV_TRY(tx.execute("INSERT INTO external_asset_paths(asset_id,path) VALUES(?1,?2)", id, key));
  QV_TRY(tx.commit());
  return id;
}

// The relocation's transaction (see update_external_reference).
Result<void> record_update(db::Database& db, const std::string& asset_id, const std::string& key,
                           const fs::path& canonical, const Examined& file, bool accept_changes) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  // Read before the UPDATE below replaces it. This is also where an id that is no reference fails,
  // before any write.
  const std::string accepted = QV_TRY(fw::stored_external_fingerprint(conn, asset_id));
  const bool content_changed = accepted != file.fingerprint;
  // Equal content passes with either flag. Different content passes only with accept_changes, and
  // then the derived data is dropped as well; accepting identical content keeps the analyses and
  // colours.
  if (!accept_changes && content_changed) {
    return fail(other_error("图片内容与原引用不同，请选择原图片；修改后的图片需使用「更新引用」"));
  }
  // A path may lead to one asset only. The asset's own earlier paths are left out of the test, so
  // moving back to a former location works.
  if (QV_TRY(tx.query_value<bool>("SELECT EXISTS(SELECT 1 FROM external_asset_paths WHERE "
                                  "path=?1 AND asset_id<>?2)",
                                  key, asset_id))) {
    return fail(other_error("该路径已用于其他素材引用"));
  }
  if (accept_changes && content_changed) {
    // Everything derived from the old content goes with it.
    QV_TRY(tx.execute("DELETE FROM analyses WHERE asset_id=?1", asset_id));
    QV_TRY(tx.execute("DELETE FROM asset_colors WHERE asset_id=?1", asset_id));
    QV_TRY(tx.execute("UPDATE assets SET colors=NULL WHERE id=?1", asset_id));
  }
  QV_TRY(tx.execute("UPDATE external_assets SET fingerprint=?2 WHERE asset_id=?1", asset_id,
                    file.fingerprint));
  // Earlier paths stay registered beside the new one. OR IGNORE covers a path this asset already
  // has, as when a file is updated where it lies.
  QV_TRY(tx.execute("INSERT OR IGNORE INTO external_asset_paths(asset_id,path) VALUES(?1,?2)",
                    asset_id, key));
  const std::int64_t size = QV_TRY(stat_size(canonical));
  QV_TRY(tx.execute(
      "UPDATE assets SET origin_path=?2,store_path=?2,thumb_path=?3,size=?4,width=?5,height=?6 "
      "WHERE id=?1",
      asset_id, key, file.preview, size, static_cast<std::int64_t>(file.meta.width),
      static_cast<std::int64_t>(file.meta.height)));
  QV_TRY(tx.execute("UPDATE assets SET duration=?2,ext=?3 WHERE id=?1", asset_id, file.duration,
                    file.meta.ext));
  return tx.commit();
}

// Copies `source` into the open `target`, checks the outside file and the copy, and turns the
// reference into a stored asset in one transaction.
Result<void> convert_reference_to_import(const fs::path& source, UniqueFd& target, db::Database& db,
                                         const fs::path& target_path, const fs::path& thumb_path,
                                         const std::string& asset_id,
                                         const std::string& fingerprint) {
  files::FileEnv& env = db.file_env();
  {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return fail(AppError::io_errno(errno));
    // The bytes go into the descriptor the caller opened exclusively, not to a reopened path. The
    // inner block closes the source as soon as the copy ends.
    QV_TRY(files::copy_fd(env, in.get(), target.get()));
  }
  // Flushed before the records change, so the database doesn't come to name a copy whose content
  // hasn't reached the disk.
  if (env.fsync(target.get()) != 0) return fail(AppError::io_errno(errno));
  const std::string source_text = text::path_text(source);
  // Checks the outside file after the copying, to catch a change made while it was being read. It
  // takes `db` itself, so it runs before this function takes its connection.
  QV_TRY(fw::check_external_reference_unchanged(db, source_text));

  // Made from the copy, not the outside file. As in examine, a video may go without a thumbnail,
  // while a picture that can't be decoded ends the conversion.
  std::optional<std::string> thumb;
  if (fw::has_video_extension(target_path)) {
    if (media::make_thumbnail(env, target_path, thumb_path)) thumb = text::path_text(thumb_path);
  } else {
    QV_TRY(media::decode_for_thumbnail(env, target_path, thumb_path));
    thumb = text::path_text(thumb_path);
  }

  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  const std::string changed = "引用或原文件已变化，请重试复制";
  // The reference may have been relocated or updated while the copy and thumbnail were made, so it
  // is matched again inside the transaction that replaces it.
  if (!QV_TRY(reference_still_matches(tx, asset_id, source_text, fingerprint))) {
    return fail(other_error(changed));
  }
  // Hashes the copy itself: an unchanged source alone wouldn't show that the stored bytes are the
  // accepted ones.
  if (QV_TRY(fw::fingerprint_file(target_path)) != fingerprint) return fail(other_error(changed));
  // The reference row goes first: while it is there the schema keeps the asset hidden.
  QV_TRY(tx.execute("DELETE FROM external_assets WHERE asset_id=?1", asset_id));
  // origin_path isn't touched and still names the outside file; only store_path moves to the copy.
  QV_TRY(
      tx.execute("UPDATE assets SET store_path=?2,thumb_path=?3,source='imported',library_hidden=0 "
                 "WHERE id=?1",
                 asset_id, text::path_text(target_path), thumb));
  return tx.commit();
}

}  // namespace

Result<assets::Asset> reference_external_file(db::Database& db, const assets::LibraryPaths& paths,
                                              const std::string& path) {
  const fs::path canonical = QV_TRY(fw::canonical_media_path(path));
  const std::string key = text::path_text(canonical);
  // The record is asked before the folder. A file in the images folder that has an asset is
  // returned as that asset, and one without is refused. Live references are excluded from this
  // query, so they go on to record_reference and get their content checked. The block gives the
  // connection back before the slow work.
  std::optional<std::string> library_asset;
  {
    auto conn = db.lock();
    library_asset = QV_TRY(conn.query_optional(
        "SELECT id FROM assets WHERE store_path=?1 AND NOT EXISTS(SELECT 1 FROM external_assets "
        "WHERE asset_id=assets.id)",
        [](const db::Statement& s) { return s.get_text(0); }, key));
  }
  if (library_asset) return read_back(db, *library_asset, "素材已不存在");
  if (QV_TRY(inside_images_folder(paths, canonical))) {
    return fail(other_error("这是库内文件，请从素材库引用"));
  }
  const Examined file = QV_TRY(examine(db, paths, canonical));
  const std::string id = QV_TRY(record_reference(db, key, canonical, file));
  return read_back(db, id, "外部引用未保存");
}

Result<std::pair<assets::Asset, std::string>> external_reference_status(
    db::Database& db, const std::string& asset_id) {
  auto asset = QV_TRY(read_back(db, asset_id, "引用不存在"));
  std::error_code ec;
  // With the error_code form, a path that can't be examined counts as missing and doesn't throw.
  // The stored path is also used below before `asset` is moved into the result.
  if (!asset.store_path || !fs::is_regular_file(*asset.store_path, ec)) {
    return std::pair{std::move(asset), std::string("missing")};
  }
  const bool same = fw::resolve_reference_paths(db, {*asset.store_path}).has_value();
  return std::pair{std::move(asset), std::string(same ? "available" : "changed")};
}

Result<std::vector<ExternalReference>> list_project_references(db::Database& db,
                                                               const std::string& project_id) {
  // The ids are collected first and the connection is released, because each status call works
  // through `db` and may hash a file.
  std::vector<std::string> ids;
  {
    auto conn = db.lock();
    ids = QV_TRY(conn.query_all(
        "SELECT e.asset_id FROM external_assets e JOIN project_assets p ON p.asset_id=e.asset_id "
        "WHERE p.project_id=?1",
        [](const db::Statement& s) { return s.get_text(0); }, project_id));
  }
  std::vector<ExternalReference> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto [asset, status] = QV_TRY(external_reference_status(db, id));
    out.push_back(ExternalReference{std::move(asset), std::move(status)});
  }
  return out;
}

Result<assets::Asset> update_external_reference(db::Database& db, const assets::LibraryPaths& paths,
                                                const std::string& asset_id,
                                                const std::string& path, bool accept_changes) {
  const fs::path canonical = QV_TRY(fw::canonical_media_path(path));
  const std::string key = text::path_text(canonical);
  constexpr std::string_view kLibraryFile = "重新定位请选择库外原图片";
  {
    auto conn = db.lock();
    // A library file is refused in two ways: by a stored asset's record, wherever its file lies,
    // and by position under the images folder, even without a record. Otherwise a reference could
    // end up pointing at a file the library owns.
    if (QV_TRY(conn.query_value<bool>(
            "SELECT EXISTS(SELECT 1 FROM assets WHERE store_path=?1 AND NOT EXISTS(SELECT 1 FROM "
            "external_assets WHERE asset_id=assets.id))",
            key))) {
      return fail(other_error(kLibraryFile));
    }
  }
  if (QV_TRY(inside_images_folder(paths, canonical))) return fail(other_error(kLibraryFile));
  const Examined file = QV_TRY(examine(db, paths, canonical));
  QV_TRY(record_update(db, asset_id, key, canonical, file, accept_changes));
  return read_back(db, asset_id, "引用不存在");
}

Result<assets::Asset> copy_external_into_library(db::Database& db,
                                                 const assets::LibraryPaths& paths,
                                                 file_workspace::FileWorkspaceState* data_folder,
                                                 const std::string& asset_id) {
  // Makes a repeated call harmless: after a successful copy the reference row is gone, so the
  // asset is returned as it is.
  if (!QV_TRY(fw::is_external_reference(db, asset_id))) {
    return read_back(db, asset_id, "素材不存在");
  }
  const auto asset = QV_TRY(read_back(db, asset_id, "引用不存在"));
  if (!asset.store_path) return fail(other_error("原文件不可用"));
  // Refuses a missing or altered source before anything is created on disk.
  QV_TRY(fw::resolve_reference_paths(db, {*asset.store_path}));
  std::string fingerprint;
  {
    auto conn = db.lock();
    // Taken before the copy starts. It is the value the copy, and the reference at commit time,
    // must still match.
    fingerprint = QV_TRY(fw::stored_external_fingerprint(conn, asset_id));
  }
  const std::string ext = asset.ext && !asset.ext->empty() ? *asset.ext : "png";
  const fs::path target =
      QV_TRY(assets::new_store_path(paths, data_folder, db.clock(), asset_id, ext));
  files::FileEnv& env = db.file_env();
  QV_TRY(files::create_folders(env, target.parent_path()));
  // Exclusive creation means the file is this call's own, which is why the failure path below may
  // delete it.
  auto out = QV_TRY(files::create_exclusive(env, target));
  const fs::path thumb = media::thumbnail_path_for_id(paths.thumbnails_dir, asset_id);
  auto converted =
      convert_reference_to_import(*asset.store_path, out, db, target, thumb, asset_id, fingerprint);
  // Closes the copy on both outcomes, before it is removed or handed on.
  out.reset();
  if (!converted) {
    // The thumbnail may not have been made yet, so the results of both removals are ignored and
    // the conversion's error is returned.
    env.unlink(target.c_str());
    env.unlink(thumb.c_str());
    return fail(std::move(converted).error());
  }
  return read_back(db, asset_id, "素材不存在");
}

// False when the reference row is gone, when the asset points to another path, or when another
// content was accepted. The path is compared as text, so it must be given in the form in which it
// was stored.
Result<bool> reference_still_matches(db::Tx& tx, const std::string& asset_id,
                                     const std::string& store_path,
                                     const std::string& fingerprint) {
  return tx.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM external_assets e JOIN assets a ON a.id=e.asset_id "
      "WHERE a.id=?1 AND a.store_path=?2 AND e.fingerprint=?3)",
      asset_id, store_path, fingerprint);
}

}  // namespace qv::core::external_files
