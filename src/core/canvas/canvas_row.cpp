/*
 * Writes a project's draft and its opening stamp, each reporting through the count of changed rows
 * whether the project was found. The draft is checked before the lock is taken, so a refused text
 * changes nothing.
 */
#include "core/canvas/canvas_row.h"

#include "core/canvas/nodes.h"
#include "support/json_parse.h"

namespace qv::core::canvas {

Result<void> check_draft_schema(std::string_view draft_json) {
  // Text that does not parse leaves here with the parser's error; valid JSON of another shape,
  // such as an array, reaches the refusal at the end.
  auto draft = QV_TRY(json::parse_json_result(draft_json));
  if (draft.is_object()) {
    auto sv = draft.find("schema_version");
    // 1.0, "1" and a missing member are all refused: only the integer 1 is the current draft.
    if (sv != draft.end() && sv->is_number_integer() && *sv == 1) return {};
  }
  return fail(canvas_error_from_text("draft_json must use schema_version 1"));
}

Result<bool> update_canvas_draft(db::Database& db, std::string_view project_id,
                                 std::string_view draft_json, std::int64_t now) {
  QV_TRY(check_draft_schema(draft_json));
  auto conn = db.lock();
  const auto changed = QV_TRY(
      conn.execute("UPDATE project_canvases SET draft_json=?2,updated_at=?3 WHERE project_id=?1",
                   project_id, draft_json, now));
  return changed > 0;
}

Result<bool> mark_project_opened(db::Database& db, std::string_view project_id, std::int64_t now) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  const auto changed = QV_TRY(conn.execute(
      "UPDATE projects SET last_opened_at=?2,updated_at=COALESCE(updated_at,?2) WHERE id=?1",
      project_id, now));
  // An unknown id still commits, with nothing changed, and is reported as false.
  QV_TRY(tx.commit());
  return changed > 0;
}

}  // namespace qv::core::canvas
