/*
 * Loads and saves a project's workflow document under a revision number. A caller hands back the
 * revision it read, and a save goes through only while that is still the stored one. Validation
 * runs before the lock is taken and yields the asset ids and the canonical text that the
 * transaction then writes.
 */
#include "core/canvas_workflow/store.h"

#include "core/assets/project_membership.h"
#include "core/canvas_workflow/document.h"
#include "core/canvas_workflow/validate.h"
#include "support/json_parse.h"

namespace qv::core::canvas_workflow {

Result<StoredWorkflow> get_canvas_workflow(db::Database& db, std::string_view project_id) {
  auto conn = db.lock();
  auto row = QV_TRY(conn.query_optional(
      "SELECT revision,document_json FROM canvas_workflows WHERE project_id=?1",
      [](const db::Statement& s) { return std::make_pair(s.get_i64(0), s.get_text(1)); },
      project_id));
  // Revision 0 stands for "nothing stored" and matches value_or(0) in the save, so a first save
  // sends 0 and is stored as 1.
  if (!row) return StoredWorkflow{0, default_workflow_document()};
  auto document = QV_TRY(json::parse_json_result(row->second));
  return StoredWorkflow{row->first, std::move(document)};
}

Result<std::int64_t> save_canvas_workflow(db::Database& db, std::string_view project_id,
                                          std::int64_t revision, const nlohmann::json& document) {
  const auto checked = QV_TRY(check_workflow_document(document));
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  auto current = QV_TRY(conn.query_optional(
      "SELECT revision FROM canvas_workflows WHERE project_id=?1",
      [](const db::Statement& s) { return s.get_i64(0); }, project_id));
  // With 5 stored, a save sent with 4 is refused and one sent with 5 is stored as 6.
  if (current.value_or(0) != revision) {
    return fail(AppError::other(std::string(kStaleRevisionText)));
  }
  // Memberships are stamped in whole seconds like every other writer of project_assets.
  for (const auto& asset_id : checked.asset_ids) {
    // Shares the transaction with the document, so a failure here stores neither memberships nor
    // text.
    QV_TRY(assets::add_existing_project_member_now(conn, project_id, asset_id));
  }
  const std::int64_t next = revision + 1;
  QV_TRY(conn.execute(
      "INSERT INTO canvas_workflows(project_id,revision,document_json) VALUES (?1,?2,?3) "
      "ON CONFLICT(project_id) DO UPDATE SET revision=excluded.revision,"
      "document_json=excluded.document_json",
      project_id, next, checked.text));
  QV_TRY(tx.commit());
  return next;
}

}  // namespace qv::core::canvas_workflow
