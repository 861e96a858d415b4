/*
 * Keeps workflow templates as JSON text in one table and guards each change with a revision
 * number. Saving validates the document, then hands it to the upsert inside a transaction, which
 * compares revisions and writes the row. Deleting makes the same comparison within its SQL.
 * Exporting takes a stored or supplied document, validates it and writes it to disk after the
 * connection lock is released.
 */
#include "core/workflow_templates/template_library.h"

#include "core/workflow_templates/template_document.h"
#include "db/row_read.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/json_write.h"

namespace qv::core::workflow_templates {
namespace {

AppError json_error(const std::string& text) { return app_error_from_json(text); }

// Folds only ASCII capitals in the last five bytes, so "flow.JSON" passes and a path shorter than
// five bytes is refused.
bool ends_with_json(const std::string& path) {
  if (path.size() < 5) return false;
  std::string tail = path.substr(path.size() - 5);
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".json";
}

}  // namespace

Result<void> upsert_workflow_template(db::DbConn& conn, nlohmann::json& document,
                                      std::int64_t expected_revision) {
  QV_TRY(validate_workflow_template(document));
  const std::string id = document["id"].get<std::string>();
  auto current = QV_TRY(conn.query_optional(
      "SELECT revision FROM workflow_templates WHERE id=?1",
      [](const db::Statement& st) { return st.get_i64(0); }, id));
  // A missing row counts as revision 0: expecting 0 inserts a new template, while expecting 3 for
  // a deleted one fails instead of recreating it.
  if (current.value_or(0) != expected_revision) {
    return fail(AppError::other("模板已被修改，请重新打开模板库"));
  }
  // Set before serialising so the JSON and the revision column agree: expecting 4 stores 5 in
  // both.
  document["revision"] = expected_revision + 1;
  auto text = json::write_compact(document);
  if (!text) return fail(json_error(text.error()));
  QV_TRY(conn.execute(
      "INSERT INTO workflow_templates(id,revision,document_json,updated_at) VALUES(?1,?2,?3,?4) "
      "ON CONFLICT(id) DO UPDATE SET revision=excluded.revision,document_json=excluded."
      "document_json,updated_at=excluded.updated_at",
      id, expected_revision + 1, *text, conn.clock().unix_millis()));
  return {};
}

Result<nlohmann::json> save_workflow_template(db::Database& db, nlohmann::json document,
                                              std::int64_t expected_revision) {
  QV_TRY(validate_workflow_template(document));
  if (document["revision"].get<std::int64_t>() != expected_revision) {
    return fail(workflow_template_format_error());
  }
  auto conn = db.lock();
  // Declared after the guard, so an early return rolls back while the lock is still held.
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(upsert_workflow_template(conn, document, expected_revision));
  QV_TRY(tx.commit());
  // Carries the raised revision, which the caller must state on its next save.
  return document;
}

Result<std::vector<nlohmann::json>> list_workflow_templates(db::Database& db) {
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(
      "SELECT document_json FROM workflow_templates ORDER BY updated_at DESC,id"));
  std::vector<nlohmann::json> out;
  while (QV_TRY(st.step())) {
    auto text = QV_TRY(db::read_text_view(st, 0));
    // One stored text that fails to parse fails the whole listing.
    out.push_back(QV_TRY(json::parse_json_result(text)));
  }
  return out;
}

Result<void> delete_workflow_template(db::Database& db, std::string_view id,
                                      std::int64_t expected_revision) {
  auto conn = db.lock();
  // Testing the revision in the DELETE itself leaves no gap between check and removal; a missing
  // id and a stale revision both remove 0 rows.
  const auto removed = QV_TRY(conn.execute(
      "DELETE FROM workflow_templates WHERE id=?1 AND revision=?2", id, expected_revision));
  if (removed != 1) return fail(AppError::other("模板已被修改或移除，请刷新模板库"));
  return {};
}

Result<void> export_workflow_template(db::Database& db, const std::optional<std::string>& id,
                                      const std::optional<nlohmann::json>& document,
                                      const std::string& path) {
  // Equal flags mean both sources or neither were given.
  if (id.has_value() == document.has_value()) return fail(workflow_template_format_error());
  nlohmann::json source;
  if (id) {
    std::string text;
    {
      auto conn = db.lock();
      // Copied into a string that outlives the guard; an unknown id returns the no-rows error.
      text = QV_TRY(conn.query_value<std::string>(
          "SELECT document_json FROM workflow_templates WHERE id=?1", *id));
    }
    source = QV_TRY(json::parse_json_result(text));
  } else {
    source = *document;
  }
  if (!ends_with_json(path)) return fail(AppError::other("请选择 .json 流程文件"));
  QV_TRY(validate_workflow_template(source));
  auto pretty = json::write_pretty(source);
  if (!pretty) return fail(json_error(pretty.error()));
  // Counts the indented text in bytes; exactly 32,000,000 still passes.
  if (pretty->size() > kMaxExportBytes) {
    return fail(AppError::other("流程数据包超过 32 MB，请减少携带的素材"));
  }
  // Never write the user's file in place: a full disk would leave it torn.
  return files::atomic_write_file_unique_tmp(db.file_env(), path, *pretty);
}

}  // namespace qv::core::workflow_templates
