/*
 * Each listing picks one of the SQL texts built here at compile time, binds its arguments by
 * position, and maps the rows to assets or writes them straight out as JSON text. The placeholder
 * numbers differ from text to text, so a statement and the call that binds it must change
 * together. A folder listing can hand over to the smart query parser, and the colour listing
 * chooses between two equivalent statements by page depth. Sessions are collapsed after paging, so
 * a collapsed page can hold fewer rows than its limit.
 */
#include "core/assets/asset_queries.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "db/row_read.h"
#include "support/json_value.h"

namespace qv::core::assets {
namespace {

// Keeps the input order, so on a newest-first list the newest asset of a session survives.
// Sessions A, none, A, B, none leave the first, second, fourth and fifth items.
template <class T, class SessionOf>
std::vector<T> collapse(std::vector<T> items, SessionOf session_of) {
  std::unordered_set<std::string> seen;
  std::vector<T> out;
  out.reserve(items.size());
  for (auto& item : items) {
    const auto& session = session_of(item);
    // The set stores its own copy of the session id, so moving the item out below does not disturb
    // it. The null test comes first because assets without a session must not be treated as
    // duplicates of each other.
    if (session && !seen.insert(*session).second) continue;
    out.push_back(std::move(item));
  }
  return out;
}

// The column order is what `map_folder` reads by index.
constexpr const char* kFolderRowSql =
    "SELECT id, name, parent_id, kind, smart_query FROM folders WHERE id = ?1";

// A null ?1 switches the folder test off, so it lists assets of every folder and not just those
// without one. In the last test a given project makes the hide flag irrelevant.
constexpr auto kFolderListingSql =
    "SELECT " + kAssetColumns +
    " FROM assets WHERE library_hidden=0 AND (?1 IS NULL OR folder_id IS ?1) AND (?2 IS NULL OR "
    "EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id AND pa.project_id IS "
    "?2)) AND (?3 = 0 OR ?2 IS NOT NULL OR NOT EXISTS(SELECT 1 FROM project_assets pa WHERE "
    "pa.asset_id = assets.id)) ORDER BY created_at DESC LIMIT ?4 OFFSET ?5";

constexpr auto kTagQuerySql =
    "SELECT " + kAssetColumns +
    " FROM assets WHERE library_hidden=0 AND id IN (SELECT at.asset_id FROM asset_tags at JOIN "
    "tags t ON t.id = at.tag_id WHERE t.name = ?4) AND (?3 IS NULL OR EXISTS(SELECT 1 FROM "
    "project_assets pa WHERE pa.asset_id = assets.id AND pa.project_id IS ?3)) AND (?5 = 0 OR ?3 "
    "IS NOT NULL OR NOT EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id)) "
    "ORDER BY created_at DESC LIMIT ?1 OFFSET ?2";

// The project filter of the listings below: ?3 (or ?4) the project, ?4 (or ?5) whether to hide
// assets that belong to any project.
constexpr char kProjectFilterAt3[] =
    " AND (?3 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id AND "
    "pa.project_id IS ?3)) AND (?4 = 0 OR ?3 IS NOT NULL OR NOT EXISTS(SELECT 1 FROM "
    "project_assets pa WHERE pa.asset_id = assets.id))";
// The same filter moved up by one, for listings whose own condition already uses ?3 for the value
// it compares.
constexpr char kProjectFilterAt4[] =
    " AND (?4 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id AND "
    "pa.project_id IS ?4)) AND (?5 = 0 OR ?4 IS NOT NULL OR NOT EXISTS(SELECT 1 FROM "
    "project_assets pa WHERE pa.asset_id = assets.id))";

// Visible assets meeting `condition` and the project filter, newest first, paged by ?1 and ?2.
template <std::size_t N, std::size_t M>
constexpr auto listing_query(const char (&condition)[N], const char (&project_filter)[M]) {
  return "SELECT " + kAssetColumns + " FROM assets WHERE library_hidden=0 AND " + condition +
         project_filter + " ORDER BY created_at DESC LIMIT ?1 OFFSET ?2";
}
constexpr auto kNotGeneratedSql = listing_query("generation_session_id IS NULL", kProjectFilterAt3);
constexpr auto kGeneratedSql =
    listing_query("generation_session_id IS NOT NULL", kProjectFilterAt3);
constexpr auto kSourceSql = listing_query("source = ?3", kProjectFilterAt4);
constexpr auto kExtSql = listing_query("ext = ?3", kProjectFilterAt4);
// This text never mentions ?3, yet its filter still reads ?4 and ?5, so the caller binds a filler
// value at position 3.
constexpr auto kPlainSql = listing_query("1=1", kProjectFilterAt4);

// Here the collection and project come first and the page follows as ?3 and ?4, unlike the
// listings above, which start with the page.
constexpr auto kCollectionSql =
    "SELECT " + kAssetColumnsA +
    " FROM assets a JOIN asset_collections ac ON ac.asset_id = a.id WHERE a.library_hidden=0 AND "
    "ac.folder_id = ?1 AND (?2 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE "
    "pa.asset_id = a.id AND pa.project_id IS ?2)) AND (?5 = 0 OR ?2 IS NOT NULL OR NOT "
    "EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = a.id)) ORDER BY a.created_at "
    "DESC LIMIT ?3 OFFSET ?4";

// Membership of the bucket is tested per asset met in newest-first order. A shallow page asks
// the colour rows' own key for each asset; a deep or unpaged one first gathers the bucket's ids
// once (`+id` keeps that list from driving the scan), which is cheaper per asset than the key.
// Both give the rows, order and paging of the `IN` statement.
template <std::size_t N>
constexpr auto color_listing(const char (&bucket_test)[N]) {
  // Both bucket tests read the bucket from ?5, which lets either statement take the same list of
  // bound values.
  return "SELECT " + kAssetColumns +
         " FROM assets WHERE library_hidden=0 AND (?3 IS NULL OR folder_id IS ?3) AND (?4 IS NULL "
         "OR EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = assets.id AND "
         "pa.project_id IS ?4)) AND " +
         bucket_test +
         " AND (?6 = 0 OR ?4 IS NOT NULL OR NOT EXISTS(SELECT 1 FROM project_assets pa WHERE "
         "pa.asset_id = assets.id)) ORDER BY created_at DESC LIMIT ?1 OFFSET ?2";
}
constexpr auto kShallowColorSql = color_listing(
    "EXISTS(SELECT 1 FROM asset_colors ac WHERE ac.asset_id = assets.id AND ac.bucket = ?5)");
constexpr auto kDeepColorSql =
    color_listing("+id IN (SELECT asset_id FROM asset_colors WHERE bucket = ?5)");
constexpr std::int64_t kShallowColorRows = 5000;

// Chooses by how many rows the page has to walk past, offset plus limit. A negative limit reads to
// the end and therefore counts as deep.
std::string_view color_listing_sql(Page page) {
  // SQLite treats a negative offset as zero, so the depth is judged the same way.
  const std::int64_t offset = std::max<std::int64_t>(page.offset, 0);
  // Subtracting the limit, already known to lie between 0 and 5000, avoids the overflow that
  // adding it to a huge offset could cause. With limit 500, offset 4500 is still shallow and 4501
  // is deep.
  const bool shallow = page.limit >= 0 && page.limit <= kShallowColorRows &&
                       offset <= kShallowColorRows - page.limit;
  return shallow ? kShallowColorSql.view() : kDeepColorSql.view();
}

constexpr const char* kCountSql =
    "SELECT COUNT(*) FROM assets a WHERE a.library_hidden=0 AND (?1 IS NULL OR EXISTS(SELECT 1 "
    "FROM project_assets pa WHERE pa.asset_id = a.id AND pa.project_id IS ?1)) AND (?2 = 0 OR ?1 "
    "IS NOT NULL OR NOT EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = a.id))";

constexpr const char* kCollectionsSql =
    "SELECT id, name, parent_id, kind, smart_query FROM folders WHERE kind = 'collection' ORDER "
    "BY name";

constexpr const char* kAssetTagsSql =
    "SELECT t.name, t.source, at.origin FROM tags t JOIN asset_tags at ON at.tag_id = t.id WHERE "
    "at.asset_id = ?1 ORDER BY t.source, t.name";

// Reads by position, so each statement used with it must select id, name, parent_id, kind and
// smart_query in that order.
LibraryFolder map_folder(const db::Statement& st) {
  return LibraryFolder{st.get_text(0), st.get_text(1), st.get_opt_text(2), st.get_opt_text(3),
                       st.get_opt_text(4)};
}

// The object that `append_record` writes for the LibraryFolder `map_folder` reads from the row.
void append_folder_row_json(std::string& out, const db::Statement& st) {
  static constexpr std::string_view kKeys[] = {
      "{\"id\":", ",\"name\":", ",\"parent_id\":", ",\"kind\":", ",\"smart_query\":"};
  for (int col = 0; col < 5; ++col) {
    out += kKeys[col];
    // Only the columns from parent_id on are optional in LibraryFolder; id and name are always
    // written as strings.
    if (col >= 2 && st.is_null(col)) {
      out += "null";
    } else {
      json::append_quoted(out, st.get_text_view(col));
    }
  }
  out += '}';
}

// The connection is declared before the statement, so the statement is destroyed first and the
// lock outlives the reading of the last row. Arguments are bound in the order given, the first one
// to ?1.
template <class... A>
Result<std::vector<Asset>> run_listing(db::Database& db, std::string_view sql, const A&... args) {
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(sql));
  st.bind_all(args...);
  return read_asset_rows(st);
}

// The SQL compares the hide flag with 0, so it is bound as an integer.
std::int64_t flag(bool b) { return b ? 1 : 0; }

}  // namespace

Result<std::vector<Asset>> read_asset_rows(db::Statement& st) {
  std::vector<Asset> out;
  std::optional<AssetColumnMap> columns;
  while (QV_TRY(st.step())) {
    // The column map is worked out at the first row and reused for the rest; an empty result never
    // needs one.
    if (!columns) columns = QV_TRY(AssetColumnMap::of(st));
    out.push_back(QV_TRY(map_asset_row(st, *columns)));
  }
  return out;
}

Result<std::vector<Asset>> list_assets_in_folder(db::Database& db,
                                                 const std::optional<std::string>& folder_id,
                                                 const ProjectFilter& filter, Page page) {
  if (folder_id) {
    std::optional<LibraryFolder> folder;
    {
      // The inner scope gives the connection back before the listing chosen below locks the
      // database for itself.
      auto conn = db.lock();
      folder = QV_TRY(conn.query_optional(kFolderRowSql, map_folder, *folder_id));
    }
    if (folder && folder->kind == "smart") {
      // A smart folder without a stored query falls through to the plain page, which covers all
      // folders. An id with no folder row is not an error: it goes on to the ordinary listing.
      return query_library_assets(db, folder->smart_query.value_or(""), filter, page);
    }
  }
  return run_listing(db, kFolderListingSql, folder_id, filter.project_id,
                     flag(filter.hide_project_assets), page.limit, page.offset);
}

Result<bool> append_folder_assets_json(db::Database& db,
                                       const std::optional<std::string>& folder_id,
                                       std::string& out) {
  auto conn = db.lock();
  if (folder_id) {
    // The folder check and the listing share one lock, and the smart case leaves before anything
    // is written to `out`.
    auto folder = QV_TRY(conn.query_optional(kFolderRowSql, map_folder, *folder_id));
    if (folder && folder->kind == "smart") return false;
  }
  auto st = QV_TRY(conn.prepare_cached(kFolderListingSql));
  // No project, nothing hidden, limit -1 for no limit and offset 0 turn the paged statement into
  // the full listing.
  st.bind_all(folder_id, std::optional<std::string>(), std::int64_t{0}, std::int64_t{-1},
              std::int64_t{0});
  std::optional<AssetColumnMap> columns;
  while (QV_TRY(st.step())) {
    // The map is set from the first row on, so it also tells whether a comma is due. A failure
    // midway leaves the objects already appended in `out`.
    if (columns) {
      out += ',';
    } else {
      columns = QV_TRY(AssetColumnMap::of(st));
    }
    QV_TRY(append_asset_row_json(out, st, *columns));
  }
  return true;
}

Result<std::vector<Asset>> query_library_assets(db::Database& db, std::string_view query,
                                                const ProjectFilter& filter, Page page) {
  const std::int64_t hide = flag(filter.hide_project_assets);
  // The rest after the prefix is the tag name, so "tag:cat" binds "cat" to ?4. A bare "tag:" looks
  // for a tag with an empty name.
  if (query.size() >= 4 && query.starts_with("tag:")) {
    return run_listing(db, kTagQuerySql, page.limit, page.offset, filter.project_id,
                       query.substr(4), hide);
  }
  // The two generated forms test whether a session id is present, not the source column. They must
  // stay ahead of the general "source:" case, which would otherwise compare the column with
  // "!generated" or "generated".
  if (query == "source:!generated") {
    return run_listing(db, kNotGeneratedSql, page.limit, page.offset, filter.project_id, hide);
  }
  if (query == "source:generated") {
    return run_listing(db, kGeneratedSql, page.limit, page.offset, filter.project_id, hide);
  }
  if (query.size() >= 7 && query.starts_with("source:")) {
    return run_listing(db, kSourceSql, page.limit, page.offset, query.substr(7), filter.project_id,
                       hide);
  }
  if (query.starts_with("ext:")) {
    return run_listing(db, kExtSql, page.limit, page.offset, query.substr(4), filter.project_id,
                       hide);
  }
  // The empty text only fills the unused ?3, keeping the project at ?4 and the flag at ?5.
  return run_listing(db, kPlainSql, page.limit, page.offset, std::string_view(""),
                     filter.project_id, hide);
}

Result<std::vector<Asset>> list_collection_assets(db::Database& db, std::string_view collection_id,
                                                  const ProjectFilter& filter, Page page) {
  return run_listing(db, kCollectionSql, collection_id, filter.project_id, page.limit, page.offset,
                     flag(filter.hide_project_assets));
}

Result<std::vector<Asset>> list_assets_by_color_blocking(
    db::Database& db, const std::optional<std::string>& folder_id, std::string_view bucket,
    const ProjectFilter& filter, Page page) {
  // This order fits both colour statements, so the choice between them needs no change here.
  return run_listing(db, color_listing_sql(page), page.limit, page.offset, folder_id,
                     filter.project_id, bucket, flag(filter.hide_project_assets));
}

Result<std::string> color_page_text(db::Database& db, const std::optional<std::string>& folder_id,
                                    std::string_view bucket, const ProjectFilter& filter,
                                    Page page) {
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(color_listing_sql(page)));
  st.bind_all(page.limit, page.offset, folder_id, filter.project_id, bucket,
              flag(filter.hide_project_assets));
  constexpr std::size_t kSession = 18;  // generation_session_id in kAssetColumns
  std::string out = "[";
  std::string row;
  std::unordered_set<std::string> sessions;
  std::optional<AssetColumnMap> columns;
  while (QV_TRY(st.step())) {
    if (!columns) columns = QV_TRY(AssetColumnMap::of(st));
    // Written before the collapse looks at it, so that a row it drops fails as the list's would.
    row.clear();
    QV_TRY(append_asset_row_json(row, st, *columns));
    const auto session = QV_TRY(db::read_opt_text_view(st, columns->at[kSession]));
    // The set builds its own string from the view, so it does not depend on row memory that the
    // next step may replace.
    if (session && !sessions.emplace(*session).second) continue;
    // Only the opening bracket is there before the first kept row, so dropped rows never leave a
    // stray comma.
    if (out.size() > 1) out += ',';
    out += row;
  }
  out += ']';
  return out;
}

Result<std::int64_t> count_library_assets(db::Database& db, const ProjectFilter& filter) {
  auto conn = db.lock();
  return conn.query_value<std::int64_t>(kCountSql, filter.project_id,
                                        flag(filter.hide_project_assets));
}

Result<std::vector<LibraryFolder>> list_collections_blocking(db::Database& db) {
  auto conn = db.lock();
  return conn.query_all(kCollectionsSql, map_folder);
}

Result<std::string> collections_text(db::Database& db) {
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(kCollectionsSql));
  std::string out = "[";
  while (QV_TRY(st.step())) {
    if (out.size() > 1) out += ',';
    // Uses the statement of `list_collections_blocking`, so both give the same folders in the same
    // order.
    append_folder_row_json(out, st);
  }
  out += ']';
  return out;
}

Result<std::vector<AssetTagEntry>> list_asset_tags_blocking(db::Database& db,
                                                            std::string_view asset_id) {
  auto conn = db.lock();
  return conn.query_all(
      kAssetTagsSql,
      [](const db::Statement& st) {
        return AssetTagEntry{st.get_text(0), st.get_text(1), st.get_text(2)};
      },
      asset_id);
}

std::vector<Asset> collapse_generation_sessions(std::vector<Asset> assets) {
  // The explicit reference return type lets `collapse` look at the id inside the item without
  // copying it.
  return collapse(
      std::move(assets), [](const Asset& a) -> const auto& { return a.generation_session_id; });
}

std::vector<AssetWithCaption> collapse_generation_sessions(std::vector<AssetWithCaption> items) {
  return collapse(
      std::move(items),
      [](const AssetWithCaption& a) -> const auto& { return a.asset.generation_session_id; });
}

}  // namespace qv::core::assets
