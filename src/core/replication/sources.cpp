/*
 * Answers two lookups on the library database: whether a project exists, and one page of video
 * assets by name. The listing collects the ids in one query, then loads the assets one by one
 * through get_asset, so the library may change between the two steps.
 */
#include "core/replication/sources.h"

#include "core/assets/asset.h"
#include "core/replication/records.h"
#include "db/database.h"

namespace qv::core::replication {
using nlohmann::json;

namespace {
constexpr std::int64_t kMaxOffset = 1'000'000;

struct SourcesQuery {
  std::string query;
  json offset;  // capped rather than refused, so any whole number counts
  static constexpr auto json_record =
      ::qv::json::record(lenient_record("SourcesQuery"), lenient("query", &SourcesQuery::query),
                         lenient("offset", &SourcesQuery::offset));
};

// Negative numbers, fractions and values that are no number give 0; 2000000 gives 1000000.
// Unsigned values are compared before the cast, so one beyond the signed range is capped instead
// of turning negative.
std::int64_t offset_of(const json& v) {
  if (v.is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), kMaxOffset));
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n < 0 ? 0 : std::min(n, kMaxOffset);
  }
  return 0;
}
}  // namespace

Result<bool> replication_project_exists(db::Database& db, std::string_view project_id) {
  auto conn = db.lock();
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)", project_id);
}

Result<json> list_replication_sources(db::Database& db, const json& data) {
  const auto request = read_record<SourcesQuery>(data);
  const std::string pattern = "%" + request.query + "%";
  std::vector<std::string> ids;
  {
    // The block releases the connection before get_asset is called on the same database. Sorting
    // by id after created_at keeps the order fixed among equal times, so that pages do not
    // overlap.
    auto conn = db.lock();
    ids = QV_TRY(conn.query_all(
        "SELECT id FROM assets WHERE lower(ext) IN ('mp4','mov','m4v','webm','mkv','avi') AND "
        "library_hidden=0 AND name LIKE ?1 ORDER BY created_at DESC,id LIMIT 40 OFFSET ?2",
        [](const db::Statement& s) { return s.get_text(0); }, pattern, offset_of(request.offset)));
  }
  json out = json::array();
  for (const auto& id : ids) {
    auto asset = QV_TRY(assets::get_asset(db, id));
    // An asset deleted since the query is left out, so a page may hold fewer entries than ids
    // found.
    if (!asset) continue;
    // Invalid UTF-8 in stored text is replaced during the dump, where the default handler would
    // throw.
    out.push_back(json::parse(
        assets::asset_json(*asset).dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  return out;
}

}  // namespace qv::core::replication
