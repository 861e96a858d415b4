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
  const auto ext = std::filesystem::path(path).extension().string();
  return ext.size() > 1 && media::is_video_extension(std::string_view(ext).substr(1));
}

std::vector<std::string> last_outputs(db::Database& db, std::string_view session_id) {
  auto conn = db.lock();
  auto details = generation_session_details(conn, session_id, std::nullopt, std::nullopt);
  if (!details) return {};
  const auto& turns = details->turns;
  const auto newest = std::find_if(turns.rbegin(), turns.rend(),
                                   [](const GenerationTurn& t) { return !t.images.empty(); });
  if (newest == turns.rend() || newest->media == "video") return {};
  std::vector<std::string> out;
  for (const auto& path : newest->images) {
    if (out.size() == kMaxLastOutputs) break;
    if (!is_video_path(path)) out.push_back(path);
  }
  return out;
}

}  // namespace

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
  out.first_provider = latest_session_provider(db, session_id, false);
  out.latest_provider = latest_session_provider(db, session_id, true);
  out.last_outputs = last_outputs(db, session_id);
  out.codex_thread = first_text(
      db,
      "SELECT json_extract(payload, '$.codex_thread') FROM analyses WHERE kind = "
      "'generation_meta' AND json_extract(payload, '$.session_id') = ?1 AND "
      "json_extract(payload, '$.codex_thread') IS NOT NULL ORDER BY created_at DESC, id DESC "
      "LIMIT 1",
      session_id);
  return out;
}

Result<std::optional<std::string>> asset_name_by_store_path(db::DbConn& conn,
                                                            std::string_view store_path) {
  auto name = QV_TRY(db::query_first(
      conn, "SELECT name FROM assets WHERE store_path = ?1",
      [](const db::Statement& row) { return db::read_opt_text(row, 0); }, store_path));
  if (!name) return std::nullopt;
  return std::move(*name);
}

}  // namespace qv::core::generation
