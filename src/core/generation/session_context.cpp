/*
 * Gathers what a session has produced so far, so that its next turn can go on from there.
 * find_codex_thread loads the session's records in one query, picks providers and thread id from
 * that list, and hands the row ids to last_outputs, which has the turns read. The lookups that
 * take a Database turn a failed read into an empty result, while asset_name_by_store_path works on
 * the caller's connection and passes the error up.
 */
#include "core/generation/session_context.h"

#include <algorithm>
#include <filesystem>

#include "core/generation/generation_details.h"
#include "db/row_read.h"
#include "media/probe.h"

namespace qv::core::generation {
namespace {

constexpr std::size_t kMaxLastOutputs = 10;

// A text column of the first row, or nothing for no row, NULL, another storage class or any
// failure: the session lookups only ever inform, they never stop a turn.
std::optional<std::string> first_text(db::Database& db, std::string_view sql,
                                      std::string_view session_id) {
  auto conn = db.lock();
  auto st = conn.prepare_cached(sql);
  if (!st) return std::nullopt;
  st->bind_all(session_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  if (sqlite3_column_type(st->raw(), 0) != SQLITE_TEXT) return std::nullopt;
  auto text = db::read_text(*st, 0);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool is_video_path(const std::string& path) {
  // extension() keeps the dot: "a/clip.mp4" gives ".mp4", and "mp4" is tested. The size check
  // drops a name without an extension and one that ends in a bare dot.
  const auto ext = std::filesystem::path(path).extension().string();
  return ext.size() > 1 && media::is_video_extension(std::string_view(ext).substr(1));
}

// The session's generation records, oldest first, read in one pass: a lookup per field would
// scan every generation record of the library once per field.
struct SessionRecord {
  std::int64_t rowid = 0;
  // False when the join found no asset. Such a record still counts for the providers and the
  // thread, but not for the last outputs.
  bool has_asset = false;
  std::optional<std::string> provider;
  // NULL (JSON null or missing) leaves it unset; a value that is not text sets it to nothing.
  std::optional<std::optional<std::string>> codex_thread;
};

std::optional<std::string> text_column(const db::Statement& row, int col) {
  if (sqlite3_column_type(row.raw(), col) != SQLITE_TEXT) return std::nullopt;
  auto text = db::read_text(row, col);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

// Callers rely on the ascending order: front() is the oldest record and back() the newest, with
// the id deciding between equal times.
Result<std::vector<SessionRecord>> session_records(db::Database& db, std::string_view session_id) {
  static const std::string kSql =
      std::string(
          "SELECT an.rowid, a.id IS NOT NULL, json_extract(an.payload, '$.provider'), "
          "json_extract(an.payload, '$.codex_thread') FROM analyses an LEFT JOIN assets a ON "
          "a.id = an.asset_id WHERE an.kind = 'generation_meta' AND ") +
      kRecordSessionExpr + " = ?1 ORDER BY an.created_at ASC, an.id ASC";
  auto conn = db.lock();
  return conn.query_all(
      kSql,
      [](const db::Statement& row) {
        SessionRecord r;
        r.rowid = row.get_i64(0);
        r.has_asset = row.get_i64(1) != 0;
        r.provider = text_column(row, 2);
        if (!row.is_null(3)) r.codex_thread = text_column(row, 3);
        return r;
      },
      session_id);
}

std::vector<std::string> last_outputs(db::Database& db, std::string_view session_id,
                                      const std::vector<SessionRecord>& records) {
  std::vector<std::int64_t> rowids;
  for (const auto& r : records) {
    if (r.has_asset) rowids.push_back(r.rowid);
  }
  if (rowids.empty()) return {};
  const std::string session(session_id);
  auto found = session_details_from_records(db, {{session, rowids}}, std::nullopt);
  const auto it = found.find(session);
  if (it == found.end() || !it->second) return {};
  const auto& turns = it->second->turns;
  // Searched from the back, so later turns without images are passed over: with 2, 3 and 0 images
  // the middle turn is taken.
  const auto newest = std::find_if(turns.rbegin(), turns.rend(),
                                   [](const GenerationTurn& t) { return !t.images.empty(); });
  // A video turn ends the search; no older image turn is used in its place.
  if (newest == turns.rend() || newest->media == "video") return {};
  std::vector<std::string> out;
  for (const auto& path : newest->images) {
    // Counts the paths kept, so a skipped video does not use up a place.
    if (out.size() == kMaxLastOutputs) break;
    if (!is_video_path(path)) out.push_back(path);
  }
  return out;
}

}  // namespace

// Only one record is looked at: if its provider is missing or not text, the result is nothing, not
// the provider of the next record.
std::optional<std::string> latest_session_provider(db::Database& db, std::string_view session_id,
                                                   bool newest_first) {
  static constexpr std::string_view kNewest =
      "SELECT json_extract(payload, '$.provider') FROM analyses WHERE kind = 'generation_meta' "
      "AND json_extract(payload, '$.session_id') = ?1 ORDER BY created_at DESC, id DESC LIMIT 1";
  static constexpr std::string_view kOldest =
      "SELECT json_extract(payload, '$.provider') FROM analyses WHERE kind = 'generation_meta' "
      "AND json_extract(payload, '$.session_id') = ?1 ORDER BY created_at ASC, id ASC LIMIT 1";
  return first_text(db, newest_first ? kNewest : kOldest, session_id);
}

GenerationSessionContext find_codex_thread(db::Database& db, std::string_view session_id) {
  GenerationSessionContext out;
  auto records = session_records(db, session_id);
  if (!records || records->empty()) return out;
  out.first_provider = records->front().provider;
  out.latest_provider = records->back().provider;
  // The first record with a value set ends the search, even when that value is not text. With "a",
  // 7 and a missing value, oldest first, the missing one is skipped and 7 gives nothing; "a" is
  // not reached.
  for (auto it = records->rbegin(); it != records->rend(); ++it) {
    if (it->codex_thread) {
      out.codex_thread = *it->codex_thread;
      break;
    }
  }
  out.last_outputs = last_outputs(db, session_id, *records);
  return out;
}

Result<std::optional<std::string>> asset_name_by_store_path(db::DbConn& conn,
                                                            std::string_view store_path) {
  // The result has two layers: no row, or a row whose name is NULL. Both reach the caller as
  // nothing.
  auto name = QV_TRY(db::query_first(
      conn, "SELECT name FROM assets WHERE store_path = ?1",
      [](const db::Statement& row) { return db::read_opt_text(row, 0); }, store_path));
  if (!name) return std::nullopt;
  return std::move(*name);
}

}  // namespace qv::core::generation
