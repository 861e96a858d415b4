/*
 * Adds and removes rows of project_assets, one statement per call, on the connection the caller
 * passes in. No lock or transaction is taken here, so the caller decides what is committed
 * together. The variants ending in _now read that connection's clock and hand over to the form
 * with an explicit time.
 */
#include "core/assets/project_membership.h"

namespace qv::core::assets {

Result<std::int64_t> add_project_member(db::DbConn& conn, std::string_view project_id,
                                        std::string_view asset_id, std::int64_t created_at) {
  // Adding an existing member changes nothing, so its first created_at stays.
  return conn.execute(
      "INSERT OR IGNORE INTO project_assets (project_id,asset_id,created_at) VALUES (?1,?2,?3)",
      project_id, asset_id, created_at);
}

Result<std::int64_t> add_project_member_now(db::DbConn& conn, std::string_view project_id,
                                            std::string_view asset_id) {
  return add_project_member(conn, project_id, asset_id, conn.clock().unix_seconds());
}

Result<void> add_existing_project_member(db::DbConn& conn, std::string_view project_id,
                                         std::string_view asset_id, std::int64_t created_at) {
  // The row to insert is selected from assets, so an unknown id yields no row and still succeeds;
  // the caller is not told which happened.
  QV_TRY(conn.execute(
      "INSERT OR IGNORE INTO project_assets(project_id,asset_id,created_at) SELECT ?1,id,?3 "
      "FROM assets WHERE id=?2",
      project_id, asset_id, created_at));
  return {};
}

Result<void> add_existing_project_member_now(db::DbConn& conn, std::string_view project_id,
                                             std::string_view asset_id) {
  return add_existing_project_member(conn, project_id, asset_id, conn.clock().unix_seconds());
}

Result<std::int64_t> remove_project_member(db::DbConn& conn, std::string_view project_id,
                                           std::string_view asset_id) {
  return conn.execute("DELETE FROM project_assets WHERE project_id = ?1 AND asset_id = ?2",
                      project_id, asset_id);
}

}  // namespace qv::core::assets
