#include "core/assets/sample_assets.h"

namespace qv::core::assets {

Result<bool> reset_sample_asset(db::Database& db, const std::filesystem::path& ingested_path,
                                Asset& asset) {
  (void)db;
  (void)ingested_path;
  (void)asset;
  return false;
}

}  // namespace qv::core::assets
