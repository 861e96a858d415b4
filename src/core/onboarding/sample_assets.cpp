/*
 * Answers false to each reset request and leaves the database, the path and the asset untouched.
 */
#include "core/onboarding/sample_assets.h"

namespace qv::core::onboarding {

Result<bool> reset_sample_asset(db::Database& db, const std::filesystem::path& ingested_path,
                                library::Asset& asset) {
  (void)db;
  (void)ingested_path;
  (void)asset;
  return false;
}

}  // namespace qv::core::onboarding
