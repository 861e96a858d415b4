/*
 * Renames and deletes asset files that live at their own paths on disk, keeping the database
 * record and the file in step. Both operations hold the database lock, open a transaction and
 * first have check_local_file_unchanged confirm that the path still is the recorded file. A rename
 * gives the file a second name, updates the records, drops the old name and commits; a delete
 * moves the file aside, commits and then unlinks it. When a later step fails, the file is put back
 * under its old name, without replacing anything that has appeared there.
 */
#include "core/external_files/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/assets/asset_delete.h"
#include "core/file_workspace/external_files.h"
#include "core/file_workspace/file_names.h"
#include "core/file_workspace/moves.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/log.h"
#include "support/paths_text.h"
#include "support/unicode.h"

namespace qv::core::external_files {
namespace fs = std::filesystem;
namespace fw = file_workspace;

namespace {

constexpr std::string_view kMoved = "文件位置已变化，请刷新后重新选择";

bool is_no_rows(const AppError& e) { return e.db_error() && e.db_error()->is_no_rows(); }

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as taken.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<fs::path> canonical_io(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return fail(AppError::io(ec));
  return out;
}

Result<void> remove_file(files::FileEnv& env, const fs::path& p) {
  if (env.unlink(p.c_str()) != 0) return fail(AppError::io_errno(errno));
  return {};
}

// The new file name: the cleaned stem, then the old file's extension exactly as it is; a file
// without one stays without (never a lone trailing dot).
fs::path renamed_path(const fs::path& old, const std::string& stem) {
  // Only the last extension is kept: "photo.tar.gz" with the stem "cat" becomes "cat.gz". The name
  // is joined as text because replace_extension would cut a stem such as "v1.2" at its dot.
  const std::string ext = old.extension().native();  // with its dot, or empty
  return old.parent_path() / (stem + ext);
}

// Writes the records of a rename, removes the old name and commits.
Result<void> apply_local_file_rename(db::Tx& tx, const fs::path& old, const fs::path& renamed,
                                     const std::string& asset_id, const std::string& stem) {
  const std::string old_text = text::path_text(old);
  const std::string new_text = text::path_text(renamed);
  // Refused when another asset has either path on record; rows of this asset itself do not count.
  if (QV_TRY(tx.query_value<bool>("SELECT EXISTS(SELECT 1 FROM external_asset_paths WHERE path "
                                  "IN (?1,?2) AND asset_id<>?3)",
                                  old_text, new_text, asset_id))) {
    return fail(other_error("该名称已有其他素材记录，请使用其他名称"));
  }
  // Both the old and the new path end up recorded for the asset, and a row that already exists is
  // left as it is.
  QV_TRY(tx.execute("INSERT OR IGNORE INTO external_asset_paths(asset_id,path) VALUES(?1,?2)",
                    asset_id, old_text));
  QV_TRY(tx.execute("INSERT OR IGNORE INTO external_asset_paths(asset_id,path) VALUES(?1,?2)",
                    asset_id, new_text));
  // The origin and thumbnail paths follow only where they named the old file; a separate thumbnail
  // or a different origin stays. The asset's name becomes the stem, without the extension.
  QV_TRY(tx.execute(
      "UPDATE assets SET name=?2,name_manual=1,store_path=?3,origin_path=CASE WHEN "
      "origin_path=?4 THEN ?3 ELSE origin_path END,thumb_path=CASE WHEN thumb_path=?4 THEN ?3 "
      "ELSE thumb_path END WHERE id=?1",
      asset_id, stem, new_text, old_text));
  // Comes before the commit, so a failed unlink leaves the records uncommitted. If the commit
  // fails instead, the old name is already gone and rename_local_file has to move the file back.
  QV_TRY(remove_file(tx.file_env(), old));
  return tx.commit();
}

// Gives the file at `old` the second name `renamed`: a hard link, else a copy.
Result<void> make_second_name(files::FileEnv& env, const fs::path& old, const fs::path& renamed,
                              const LinkFn& link) {
  // A hard link needs no copying and fails if the new name already exists. Any failure, such as a
  // file system without hard links, leads to the copy below.
  const int linked =
      link ? link(old.c_str(), renamed.c_str()) : ::link(old.c_str(), renamed.c_str());
  if (linked == 0) return {};
  // A failure here returns before the clean-up below, so a file this call did not create is not
  // removed.
  auto out = QV_TRY(files::create_exclusive(env, renamed));
  auto copied = copy_file_into(env, old, out);
  out.reset();
  // A partial copy must not stay behind under the new name; the copy's error is what the caller
  // gets.
  if (!copied) {
    env.unlink(renamed.c_str());
    return copied;
  }
  return {};
}

}  // namespace

// Gives back the canonical path, which the callers use from then on in place of the path they were
// handed. They call it under the lock they keep for the change itself, so the record it read is
// the one they alter.
Result<fs::path> check_local_file_unchanged(db::DbConn& conn, const std::string& asset_id,
                                            const fs::path& path) {
  const auto stored = QV_TRY(conn.query_optional(
      "SELECT store_path FROM assets WHERE id=?1",
      [](const db::Statement& s) { return s.get_opt_text(0); }, asset_id));
  if (!stored || !*stored) return fail(other_error("文件记录已变化，请刷新后重试"));
  struct stat st {};
  // Must look at the path before it is resolved: canonical follows links and would hide that the
  // file had become one.
  if (::lstat(path.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
  if (S_ISLNK(st.st_mode)) return fail(other_error("文件已变为链接，请刷新后重试"));
  fs::path canonical = QV_TRY(canonical_io(path));
  std::error_code ec;
  if (!fs::is_regular_file(canonical, ec)) return fail(other_error(kMoved));
  // Both sides are resolved, so two spellings of one place, say through a linked directory,
  // compare equal.
  if (QV_TRY(canonical_io(fs::path(**stored))) != canonical) return fail(other_error(kMoved));
  auto accepted = fw::stored_external_fingerprint(conn, asset_id);
  if (!accepted) {
    // An asset with no stored fingerprint is accepted on its path alone; other database errors are
    // passed on.
    if (is_no_rows(accepted.error())) return canonical;
    return fail(std::move(accepted).error());
  }
  if (QV_TRY(fw::fingerprint_file(canonical)) != *accepted) {
    return fail(other_error("文件内容已变化，请先更新引用后重试"));
  }
  return canonical;
}

// Leaves dest open for its owner to close.
Result<void> copy_file_into(files::FileEnv& env, const fs::path& source, UniqueFd& dest) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(AppError::io_errno(errno));
  QV_TRY(files::copy_fd(env, in.get(), dest.get()));
  // A rename removes the original after this copy, so the data has to reach the disk first;
  // otherwise a crash could lose both.
  if (env.fsync(dest.get()) != 0) return fail(AppError::io_errno(errno));
  return {};
}

Result<assets::Asset> rename_local_file(db::Database& db, const std::string& asset_id,
                                        const fs::path& path, const std::string& name,
                                        const LinkFn& link) {
  {
    auto conn = db.lock();
    auto tx = QV_TRY(conn.transaction());
    const fs::path old = QV_TRY(check_local_file_unchanged(conn, asset_id, path));
    if (text::is_blank(name)) return fail(other_error("文件名称不能为空"));
    const std::string stem = fw::sanitize_file_name(name, asset_id);
    const fs::path renamed = renamed_path(old, stem);
    // If the cleaned name gives the same path, nothing is written and the asset is returned as it
    // stands.
    if (renamed != old) {
      if (exists_no_follow(renamed)) return fail(other_error("同名文件已存在，请使用其他名称"));
      files::FileEnv& env = db.file_env();
      QV_TRY(make_second_name(env, old, renamed, link));
      auto applied = apply_local_file_rename(tx, old, renamed, asset_id, stem);
      if (!applied) {
        // Back to one name, the old one. Never a replacing rename: something new at `old` stays.
        auto cleaned = exists_no_follow(old) ? remove_file(env, renamed)
                                             : files::rename_no_replace(env, renamed, old);
        // A failed clean-up is reported in place of the error that led to it, since the file may
        // now have the wrong name or two names.
        if (!cleaned) return fail(std::move(cleaned).error());
        return fail(std::move(applied).error());
      }
    }
  }
  // The block above has ended the transaction and released the lock before get_asset is given the
  // database.
  auto asset = QV_TRY(assets::get_asset(db, asset_id));
  if (!asset) return fail(other_error("素材已不存在"));
  return std::move(*asset);
}

Result<void> delete_local_file_asset(db::Database& db, const std::string& asset_id,
                                     const fs::path& path) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  const fs::path canonical = QV_TRY(check_local_file_unchanged(conn, asset_id, path));
  // Runs on the connection that holds the transaction, so hidden nodes and the deleted row are
  // committed together or not at all.
  QV_TRY(assets::hide_asset_canvas_nodes(conn, asset_id, std::nullopt));
  QV_TRY(tx.execute("DELETE FROM assets WHERE id=?1", asset_id));
  // The file steps aside under a hidden name before the commit and goes only after it: a commit
  // that fails finds it still there to move back, so record and file never part.
  files::FileEnv& env = db.file_env();
  // "cat.png" becomes ".cat.png.deleting-" plus a fresh ULID. Staying in the same directory keeps
  // this a plain rename within one file system, and the ULID keeps repeated deletes of one name
  // apart.
  const fs::path aside = canonical.parent_path() /
                         ("." + canonical.filename().native() + ".deleting-" + ids::new_ulid());
  QV_TRY(files::rename_no_replace(env, canonical, aside));
  auto committed = tx.commit();
  if (!committed) {
    // If moving back fails too, that error is returned instead of the commit's, and the file stays
    // under its hidden name.
    QV_TRY(files::rename_no_replace(env, aside, canonical));
    return committed;
  }
  // The record is already gone for good, so a file that cannot be unlinked is only logged and the
  // delete still succeeds.
  if (env.unlink(aside.c_str()) != 0) {
    log::logger("external_files::local_files")
        ->warn("deleted asset {} left its file at {}: {}", asset_id, text::path_text(aside),
               IoError::from_errno(errno).display());
  }
  return {};
}

}  // namespace qv::core::external_files
