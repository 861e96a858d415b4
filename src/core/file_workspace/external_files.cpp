#include "core/file_workspace/external_files.h"

namespace qv::core::file_workspace {

Result<bool> is_external_reference(db::Database& db, const std::string& asset_id) {
  auto conn = db.lock();
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM external_assets WHERE asset_id=?1)",
                                asset_id);
}

}  // namespace qv::core::file_workspace
