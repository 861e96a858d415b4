/*
 * Looks up assets that point at a user's file in place. external_asset_paths maps a path to an
 * asset id, assets holds the stored path, and external_assets holds the accepted fingerprint; an
 * asset with registered paths but no external_assets row counts as copied into the library.
 * Functions given a Database take its lock themselves, while those given a DbConn run on the
 * connection the caller already holds. Fingerprints read here are compared with the file's present
 * content before a path is handed out for reading.
 */
#include "core/file_workspace/external_files.h"

#include <optional>
#include <utility>

#include "core/file_workspace/media_identity.h"
#include "core/file_workspace/moves.h"
#include "db/row_read.h"
#include "support/unicode.h"

namespace qv::core::file_workspace {

namespace {

struct ReferenceRow {
  std::string store_path;
  std::optional<std::string> fingerprint;
};

}  // namespace

Result<bool> is_external_reference(db::Database& db, const std::string& asset_id) {
  auto conn = db.lock();
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM external_assets WHERE asset_id=?1)",
                                asset_id);
}

Result<std::vector<std::string>> list_external_store_paths(db::Database& db) {
  auto conn = db.lock();
  return conn.query_all(
      "SELECT store_path FROM assets JOIN external_assets ON asset_id=id "
      "WHERE store_path IS NOT NULL",
      [](const db::Statement& row) { return row.get_text(0); });
}

Result<std::string> check_external_reference_unchanged(db::Database& db, const std::string& path) {
  // Filled inside the inner block and used after it, so the statement and the lock are gone before
  // the file is hashed, which can take long for a large video.
  std::optional<ReferenceRow> row;
  {
    auto conn = db.lock();
    // The LEFT JOIN keeps two cases apart: no row means the path was not registered, a row with a
    // null fingerprint means the asset is no longer an external reference.
    auto st = QV_TRY(conn.prepare_cached(
        "SELECT a.store_path,e.fingerprint FROM external_asset_paths p JOIN assets a "
        "ON a.id=p.asset_id LEFT JOIN external_assets e ON e.asset_id=a.id WHERE p.path=?1"));
    st.bind_all(path);
    if (QV_TRY(st.step())) {
      row = ReferenceRow{QV_TRY(db::read_text(st, 0)), st.get_opt_text(1)};
    }
  }
  if (!row) return path;
  // With no accepted fingerprint there is nothing to compare, so the stored path is returned
  // without touching the file.
  if (!row->fingerprint) return std::move(row->store_path);
  const auto canonical = QV_TRY(canonical_media_path(row->store_path));
  if (QV_TRY(fingerprint_file(canonical)) != *row->fingerprint) {
    return fail(other_error("外部参考图已修改，请先在本机文件浏览器的「外部引用」中确认更新"));
  }
  return std::move(row->store_path);
}

Result<std::vector<std::string>> resolve_reference_paths(db::Database& db,
                                                         const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  // Results match the input index for index, duplicates included; each path takes the lock anew.
  for (const auto& p : paths) out.push_back(QV_TRY(check_external_reference_unchanged(db, p)));
  return out;
}

Result<RegisteredPath> find_external_by_path(db::DbConn& conn, const std::string& path) {
  return conn.query_row(
      "SELECT a.id,e.fingerprint,a.store_path FROM external_asset_paths p JOIN assets a "
      "ON a.id=p.asset_id LEFT JOIN external_assets e ON e.asset_id=a.id WHERE p.path=?1",
      [](const db::Statement& s) {
        return RegisteredPath{s.get_text(0), s.get_opt_text(1), s.get_text(2)};
      },
      path);
}

Result<std::string> stored_external_fingerprint(db::DbConn& conn, const std::string& asset_id) {
  return conn.query_value<std::string>("SELECT fingerprint FROM external_assets WHERE asset_id=?1",
                                       asset_id);
}

std::optional<std::string> fingerprint_if_present(const std::optional<std::string>& expected,
                                                  const std::filesystem::path& path) {
  if (!expected) return std::nullopt;
  auto actual = fingerprint_file(path);
  // A read failure gives none here, just like changed content, whereas
  // check_external_reference_unchanged passes it on as an error.
  if (!actual || *actual != *expected) return std::nullopt;
  return expected;
}

std::optional<std::string> path_text_if(bool present, const std::filesystem::path& path) {
  if (!present) return std::nullopt;
  return text::to_valid_utf8_lossy(path.native());
}

}  // namespace qv::core::file_workspace
