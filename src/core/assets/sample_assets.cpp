#include "core/assets/sample_assets.h"

namespace qv::core::library {

Result<bool> reset_sample_asset(db::Database& db, const std::filesystem::path& ingested_path,
                                Asset& asset) {
  (void)db;
  (void)ingested_path;
  (void)asset;
  return false;
}

}  // namespace qv::core::library
