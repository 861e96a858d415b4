/*
 * Stores the analyses, prompts and conversation links that accompany assets and generation
 * sessions. Functions given a Database take its lock for their own statement, while those given a
 * DbConn run on the caller's connection, which lets record_generation write a link and several
 * analyses under one lock. It opens no transaction itself, so a caller that wants all or nothing
 * must have one open.
 */
#include "core/records/analyses.h"

#include "core/assets/asset.h"

namespace qv::core::records {

Result<void> insert_analysis(db::Database& db, const AnalysisRecord& a) {
  auto conn = db.lock();
  return insert_analysis(conn, a);
}

// created_at comes from the connection's clock and not from the record.
Result<void> insert_analysis(db::DbConn& conn, const AnalysisRecord& a) {
  QV_TRY(conn.execute(
      "INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6)",
      a.id, a.asset_id, a.kind, a.payload, a.provider, conn.clock().unix_seconds()));
  return {};
}

Result<void> insert_prompt(db::Database& db, std::string_view id,
                           const std::optional<std::string>& title, std::string_view body,
                           const std::optional<std::string>& kind,
                           const std::optional<std::string>& source_model) {
  auto conn = db.lock();
  QV_TRY(conn.execute(
      "INSERT INTO prompts (id, title, body, kind, source_model, created_at, updated_at) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?6)",
      id, title, body, kind, source_model, conn.clock().unix_seconds()));
  return {};
}

Result<void> link_asset_prompt(db::Database& db, std::string_view asset_id,
                               std::string_view prompt_id, std::string_view role) {
  auto conn = db.lock();
  // A link that clashes with an existing row on a unique key replaces that row instead of failing.
  QV_TRY(conn.execute(
      "INSERT OR REPLACE INTO asset_prompts (asset_id, prompt_id, role) VALUES (?1, ?2, ?3)",
      asset_id, prompt_id, role));
  return {};
}

Result<void> link_generation_conversation(db::Database& db, std::string_view session_id,
                                          std::string_view conversation_id) {
  auto conn = db.lock();
  return link_generation_conversation(conn, session_id, conversation_id);
}

Result<void> link_generation_conversation(db::DbConn& conn, std::string_view session_id,
                                          std::string_view conversation_id) {
  // A session keeps one conversation: linking s1 to c1 and later to c2 leaves only c2.
  QV_TRY(conn.execute(
      "INSERT INTO generation_conversations (session_id, conversation_id) VALUES (?1, ?2) ON "
      "CONFLICT(session_id) DO UPDATE SET conversation_id=excluded.conversation_id",
      session_id, conversation_id));
  return {};
}

Result<std::optional<AppError>> record_generation(db::DbConn& conn, const GenerationRecords& r) {
  // A failed link is set aside so that the analyses are still written. It comes back as the value
  // of a successful Result, so callers must look inside as well as test for success. When an
  // analysis insert fails, that error is returned instead and the link error is dropped.
  std::optional<AppError> link_error;
  if (r.session_id && r.conversation_id) {
    if (auto linked = link_generation_conversation(conn, *r.session_id, *r.conversation_id);
        !linked) {
      link_error = std::move(linked).error();
    }
  }
  for (const auto& a : r.analyses) QV_TRY(insert_analysis(conn, a));
  return link_error;
}

Result<bool> update_asset_name_if_auto(db::Database& db, std::string_view asset_id,
                                       std::string_view name) {
  auto conn = db.lock();
  return assets::set_automatic_asset_name(conn, asset_id, name);
}

Result<void> delete_analysis_blocking(db::Database& db, std::string_view analysis_id) {
  auto conn = db.lock();
  // The row count is ignored, so deleting an id that does not exist succeeds.
  QV_TRY(conn.execute("DELETE FROM analyses WHERE id = ?1", analysis_id));
  return {};
}

}  // namespace qv::core::records
