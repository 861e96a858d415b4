#include "core/file_workspace/external_files.h"

#include <optional>
#include <utility>

#include "core/file_workspace/media_paths.h"
#include "core/file_workspace/moves.h"

namespace qv::core::file_workspace {

Result<bool> is_external_reference(db::Database& db, const std::string& asset_id) {
  auto conn = db.lock();
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM external_assets WHERE asset_id=?1)",
                                asset_id);
}

Result<std::vector<std::string>> list_external_store_paths(db::Database& db) {
  auto conn = db.lock();
  return conn.query_all(
      "SELECT store_path FROM assets JOIN external_assets ON asset_id=id WHERE store_path IS NOT "
      "NULL",
      [](const db::Statement& s) { return s.get_text(0); });
}

Result<std::string> check_external_reference_unchanged(db::Database& db, const std::string& path) {
  std::optional<std::pair<std::string, std::optional<std::string>>> row;
  {
    auto conn = db.lock();
    row = QV_TRY(conn.query_optional(
        "SELECT a.store_path,e.fingerprint FROM external_asset_paths p JOIN assets a ON "
        "a.id=p.asset_id LEFT JOIN external_assets e ON e.asset_id=a.id WHERE p.path=?1",
        [](const db::Statement& s) {
          return std::pair{s.get_text(0), s.get_opt_text(1)};
        },
        path));
  }
  if (!row) return path;
  auto& [store_path, fingerprint] = *row;
  if (!fingerprint) return std::move(store_path);
  const auto canonical = QV_TRY(canonical_media_path(store_path));
  if (QV_TRY(fingerprint_file(canonical)) != *fingerprint) {
    return fail(AppError::other("外部参考图已修改，请先在本机文件浏览器的「外部引用」中确认更新"));
  }
  return std::move(store_path);
}

Result<std::vector<std::string>> resolve_reference_paths(const std::vector<std::string>& paths,
                                                         db::Database& db) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths)
    out.push_back(QV_TRY(check_external_reference_unchanged(db, path)));
  return out;
}

}  // namespace qv::core::file_workspace
