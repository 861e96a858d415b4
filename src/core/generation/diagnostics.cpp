/*
 * Keeps a database row for a generation attempt from the arrival of its request to its end, and
 * reads a job's rows back together with its task. A row starts as 'received', turns 'running' at a
 * phase change and ends as 'done' or 'failed'; updates match only the first two states, so an
 * ended row stays as it is. Callers record first, then advance and finish with the returned
 * attempt id and the same job id. Overloads taking a Database lock it themselves, while those
 * taking a DbConn use the connection the caller holds.
 */
#include "core/generation/diagnostics.h"

#include <filesystem>
#include <system_error>

#include "db/row_read.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::generation {

namespace {

using nlohmann::json;

Result<std::string> compact(const json& value) {
  auto text = qv::json::write_compact(value);
  if (!text) return fail(app_error_from_json(text.error()));
  return std::move(*text);
}

Result<json> parse_stored(const std::string& text) { return qv::json::parse_json_result(text); }

// The column numbers follow the SELECT in generation_diagnostics, and the two must change
// together. The job id is not selected, because the query already filters on it. Stored JSON that
// does not parse makes the mapping fail.
Result<GenerationDiagnosticAttempt> map_attempt(const db::Statement& row, std::string_view job_id) {
  GenerationDiagnosticAttempt a;
  a.attempt_id = QV_TRY(db::read_text(row, 0));
  a.job_id = std::string(job_id);
  a.turn_key = QV_TRY(db::read_opt_text(row, 1));
  a.request = QV_TRY(parse_stored(QV_TRY(db::read_text(row, 2))));
  if (auto refs = QV_TRY(db::read_opt_text(row, 3))) {
    a.resolved_references = QV_TRY(parse_stored(*refs));
  }
  a.phase = QV_TRY(db::read_text(row, 4));
  a.status = QV_TRY(db::read_text(row, 5));
  a.error = QV_TRY(db::read_opt_text(row, 6));
  a.created_at = QV_TRY(db::read_i64(row, 7));
  a.updated_at = QV_TRY(db::read_i64(row, 8));
  return a;
}

Result<void> write_phase(db::DbConn& conn, std::string_view attempt_id, std::string_view job_id,
                         std::string_view phase, const std::optional<std::string>& refs) {
  const std::int64_t now = conn.clock().unix_millis();
  // COALESCE keeps the stored references when ?4 is null, so a later phase without references does
  // not erase those of an earlier one.
  const auto changed = QV_TRY(conn.execute(
      "UPDATE generation_diagnostics SET phase=?3,status='running',resolved_references_json="
      "COALESCE(?4,resolved_references_json),updated_at=?5 WHERE attempt_id=?1 AND job_id=?2 AND "
      "status IN ('received','running')",
      attempt_id, job_id, phase, refs, now));
  // An unknown attempt, one that has ended and a wrong job id all change no row and share this
  // message.
  if (changed != 1) return fail(AppError::other("生成诊断记录不存在、已结束或会话 ID 不匹配"));
  return {};
}

}  // namespace

Result<std::string> record_generation_diagnostic(db::Database& db, const json& request) {
  const json* job_id = nullptr;
  if (request.is_object()) {
    auto it = request.find("jobId");
    if (it != request.end() && it->is_string() &&
        !text::is_blank(it->get_ref<const std::string&>())) {
      // Points into `request` without copying, which holds because the request outlives this call.
      job_id = &*it;
    }
  }
  if (!job_id) return fail(AppError::other("生成诊断缺少会话 ID"));
  const std::string attempt_id = ids::new_ulid(db.clock());
  const std::int64_t now = db.clock().unix_millis();
  std::optional<std::string> turn_key;
  if (auto it = request.find("turnKey"); it != request.end() && it->is_string()) {
    turn_key = it->get<std::string>();
  }
  // The whole request is stored, and it is turned into text before the database is locked.
  const std::string request_json = QV_TRY(compact(request));
  auto conn = db.lock();
  // ?5 is used twice, so a new row has equal creation and update times.
  QV_TRY(conn.execute(
      "INSERT INTO generation_diagnostics(attempt_id,job_id,turn_key,request_json,phase,status,"
      "created_at,updated_at) VALUES(?1,?2,?3,?4,'ipc','received',?5,?5)",
      attempt_id, job_id->get_ref<const std::string&>(), turn_key, request_json, now));
  return attempt_id;
}

json resolved_reference(const std::string& path) {
  const std::filesystem::path p(path);
  std::error_code ec;
  const bool exists = std::filesystem::exists(p, ec);
  // Stays null for "a", for a name such as ".png", and for an extension that is not UTF-8. "a.PNG"
  // gives "PNG", with the dot cut off and the case kept.
  json extension = nullptr;
  if (p.has_extension()) {
    const std::string ext = p.extension().string().substr(1);
    if (text::is_valid_utf8(ext)) extension = ext;
  }
  // nlohmann reads a braced list of pairs that each start with a string as an object, so this is
  // one object with three keys.
  return {{"exists", exists}, {"extension", std::move(extension)}, {"path", path}};
}

Result<void> advance_generation_diagnostic_phase(
    db::Database& db, std::string_view attempt_id, std::string_view job_id, std::string_view phase,
    const std::optional<std::vector<std::string>>& references) {
  std::optional<std::string> refs;
  // No references and an empty list differ: the first keeps what is stored, the second replaces it
  // with "[]". The files are looked up before the lock is taken, so a slow disk does not hold up
  // the database.
  if (references) {
    json list = json::array();
    for (const auto& r : *references) list.push_back(resolved_reference(r));
    refs = QV_TRY(compact(list));
  }
  auto conn = db.lock();
  return write_phase(conn, attempt_id, job_id, phase, refs);
}

Result<void> advance_generation_diagnostic_phase(db::DbConn& conn, std::string_view attempt_id,
                                                 std::string_view job_id, std::string_view phase) {
  return write_phase(conn, attempt_id, job_id, phase, std::nullopt);
}

Result<void> finish_generation_diagnostic_row(db::Database& db, std::string_view attempt_id,
                                              std::string_view job_id,
                                              const std::optional<std::string>& error) {
  auto conn = db.lock();
  return finish_generation_diagnostic_row(conn, attempt_id, job_id, error);
}

Result<void> finish_generation_diagnostic_row(db::DbConn& conn, std::string_view attempt_id,
                                              std::string_view job_id,
                                              const std::optional<std::string>& error) {
  // The presence of an error decides, not its text: an empty string still means 'failed'.
  const std::string_view status = error ? "failed" : "done";
  const std::int64_t now = conn.clock().unix_millis();
  // The number of changed rows is not examined, unlike in write_phase. Finishing an attempt a
  // second time succeeds and leaves the first outcome in place.
  QV_TRY(conn.execute(
      "UPDATE generation_diagnostics SET status=?3,error=?4,updated_at=?5 WHERE attempt_id=?1 AND "
      "job_id=?2 AND status IN ('received','running')",
      attempt_id, job_id, status, error, now));
  return {};
}

Result<GenerationDiagnostics> generation_diagnostics(db::Database& db, std::string_view job_id) {
  GenerationDiagnostics out;
  out.job_id = std::string(job_id);
  {
    // The block releases the connection before get_task is called with the database below.
    auto conn = db.lock();
    out.attempts = QV_TRY(db::query_rows(
        conn,
        "SELECT attempt_id,turn_key,request_json,resolved_references_json,phase,status,error,"
        "created_at,updated_at FROM generation_diagnostics WHERE job_id=?1 ORDER BY rowid",
        [&](const db::Statement& row) { return map_attempt(row, job_id); }, job_id));
  }
  out.task = QV_TRY(get_task(db, job_id));
  return out;
}

}  // namespace qv::core::generation
