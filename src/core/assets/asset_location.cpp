/*
 * Reads an asset's two recorded paths in one query, lets go of the database, and only then probes
 * the disk, origin first.
 */
#include "core/assets/asset_location.h"

#include <optional>
#include <system_error>

namespace qv::core::assets {

Result<std::filesystem::path> existing_asset_file(db::Database& db, const std::string& asset_id) {
  using Paths = std::pair<std::optional<std::string>, std::optional<std::string>>;
  std::optional<Paths> row;
  {
    auto conn = db.lock();
    row = QV_TRY(conn.query_optional(
        "SELECT origin_path, store_path FROM assets WHERE id = ?1",
        [](const db::Statement& s) {
          return Paths{s.get_opt_text(0), s.get_opt_text(1)};
        },
        asset_id));
  }
  if (row) {
    for (const auto* candidate : {&row->first, &row->second}) {
      if (!*candidate) continue;
      std::error_code ec;
      const std::filesystem::path p(**candidate);
      // A status that fails for another reason than absence can still count as existing, so `ec`
      // is checked as well; the next candidate is then tried.
      if (std::filesystem::exists(std::filesystem::status(p, ec)) && !ec) return p;
    }
  }
  return fail(AppError::not_found("asset 文件: " + asset_id));
}

}  // namespace qv::core::assets
