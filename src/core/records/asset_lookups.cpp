/*
 * Reads assets and their analyses for display: by id, by stored path, by conversation, or as plain
 * analysis rows. Most of the work is in two joins of data. An asset found by id gets its newest
 * annotation row added as a caption section, and a path that finds no library row may instead be
 * read from a picture and its side file in the annotations folder. Functions taking a `DbConn` run
 * on the lock their caller holds, while those taking a `Database` lock it themselves and must not
 * be called with that lock held.
 */
#include "core/records/asset_lookups.h"

#include <fmt/format.h>

#include <system_error>
#include <unordered_set>

#include "core/assets/asset_queries.h"
#include "core/records/caption.h"
#include "db/row_read.h"
#include "media/probe.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::records {
namespace {

namespace fs = std::filesystem;

// Compared with the titles of existing sections in get_asset_with_caption; a match keeps the
// annotation row's section out.
constexpr std::string_view kAnnotationTitle = "标注";

constexpr auto kWithCaptionSql = "SELECT " + kAssetCaptionColumns + " FROM assets WHERE id = ?1";

// Rows with the same `created_at` are settled by the higher rowid, so the choice stays fixed
// between calls.
constexpr const char* kNewestAnnotationSql =
    "SELECT id, payload FROM analyses WHERE asset_id = ?1 AND kind = 'annotation' ORDER BY "
    "created_at DESC, rowid DESC LIMIT 1";

constexpr const char* kMembershipSql =
    "SELECT EXISTS(SELECT 1 FROM project_assets WHERE project_id = ?1 AND asset_id = ?2)";

constexpr const char* kAnalysesSql =
    "SELECT id, asset_id, kind, payload, provider, created_at FROM analyses WHERE asset_id = ?1 "
    "ORDER BY created_at DESC";

// The IN list joins the sessions of the asset's conversation with the asset's own session. If the
// asset is in s1 and its conversation holds s1 and s2, the list is s1, s2, s1, and the repeat does
// no harm. The second half keeps the group working for a session that has no conversation. A
// hidden starting asset gives an empty list, and one without a session matches nothing, because
// NULL equals nothing. A NULL ?2 switches the project filter off.
constexpr auto kConversationSql =
    "SELECT " + assets::kAssetColumns +
    " FROM assets WHERE library_hidden=0 AND generation_session_id IN ( SELECT gc.session_id FROM "
    "generation_conversations gc WHERE gc.conversation_id = ( SELECT conversation_id FROM "
    "generation_conversations WHERE session_id = (SELECT generation_session_id FROM assets WHERE "
    "library_hidden=0 AND id = ?1)) UNION ALL SELECT generation_session_id FROM assets WHERE "
    "library_hidden=0 AND id = ?1) AND (?2 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa "
    "WHERE pa.asset_id = assets.id AND pa.project_id IS ?2)) ORDER BY id ASC";

constexpr const char* kLatestCaptionSql =
    "SELECT json_extract(payload, '$.text') FROM analyses WHERE asset_id = ?1 AND kind = "
    "'caption' ORDER BY created_at DESC LIMIT 1";

constexpr const char* kHasAnalysisSql =
    "SELECT EXISTS(SELECT 1 FROM analyses WHERE asset_id = ?1 AND kind = ?2)";

// The newest annotation as a section; every failure just means none.
std::optional<assets::CaptionSection> newest_annotation_section(db::DbConn& conn,
                                                                std::string_view asset_id) {
  auto st = conn.prepare_cached(kNewestAnnotationSql);
  if (!st) return std::nullopt;
  st->bind(1, asset_id);
  auto row = st->step();
  // `!row` is a failed step, `!*row` a step that found no row; both count as no annotation.
  if (!row || !*row) return std::nullopt;
  auto id = db::read_text(*st, 0);
  auto payload = db::read_text(*st, 1);
  if (!id || !payload) return std::nullopt;
  return annotation_shapes_text(*payload, "anno:" + *id);
}

// Compares whole components: ".." is found in "a/../b" but not in "a..b".
bool has_component(const fs::path& p, std::string_view name) {
  for (const auto& part : p) {
    if (part.native() == name) return true;
  }
  return false;
}

// `inner` lies under `outer`, compared component by component, exactly.
bool is_under(const fs::path& inner, const fs::path& outer) {
  // Going by components keeps "/a/bc" from counting as under "/a/b", which a text prefix test
  // would allow. Equal paths do count as under; inside_annotations needs that for a file directly
  // in the folder, whose parent is the folder itself.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The raw test alone lets "<annotations>/../x" and links inside the folder escape it, so ".." is
// refused outright and the real folder of the file must lie inside the real annotations folder.
bool inside_annotations(const fs::path& path, const fs::path& folder) {
  if (has_component(path, "..")) return false;
  if (!is_under(path, folder)) return false;
  std::error_code ec;
  // canonical follows links and needs the path to exist, so a missing folder or parent is refused
  // through `ec`.
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return false;
  // Only the parent is resolved. The last component is left to the no-follow kind check in
  // annotation_record, which accepts regular files only.
  const fs::path real_parent = fs::canonical(path.parent_path(), ec);
  if (ec) return false;
  return is_under(real_parent, real_folder);
}

// Builds the record from the picture first, then lets the side file replace the name and extension
// and add the sections. A path outside the folder, a file that is not regular, an unusable stem or
// a failed probe gives nothing; trouble with the side file costs only what it would have supplied.
std::optional<assets::AssetWithCaption> annotation_record(const std::string& path_text,
                                                          const fs::path& folder,
                                                          AnnotationRecordId record_ids) {
  const fs::path path(path_text);
  if (!inside_annotations(path, folder)) return std::nullopt;
  auto kind = files::file_kind_no_follow(path);
  if (!kind || *kind != files::FileKind::Regular) return std::nullopt;
  const std::string stem = path.stem().native();
  if (stem.empty() || !text::is_valid_utf8(stem)) return std::nullopt;
  auto probe = media::probe_media(path);
  if (!probe) return std::nullopt;

  assets::AssetWithCaption out;
  assets::Asset& a = out.asset;
  a.id = record_ids == AnnotationRecordId::kPrefixed ? "anno:" + stem : stem;
  a.name = stem;
  // The extension comes with its dot, which substr(1) removes. The has_extension test is needed
  // because substr(1) throws on an empty string. A name ending in a bare "." gives "", which
  // becomes "png" below.
  const std::string ext = path.has_extension() ? path.extension().native().substr(1) : "";
  a.ext = !ext.empty() && text::is_valid_utf8(ext) ? ext : "png";
  a.store_path = text::to_valid_utf8_lossy(path_text);
  a.thumb_path = a.store_path;
  a.size = static_cast<std::int64_t>(probe->size);
  a.width = probe->width;
  a.height = probe->height;
  a.duration = 0.0;
  a.source = "annotation";

  fs::path side = path;
  side.replace_extension("json");
  // The second argument is 16 MiB (16 << 20 = 16777216). When the read or the parse fails, the
  // values taken from the picture stand.
  if (auto bytes = files::read_file_bytes(side, 16 << 20)) {
    auto doc = json::parse_json(*bytes);
    if (doc && doc->is_object()) {
      // Only a JSON string replaces a value; a number or null leaves the one from the file name.
      if (auto n = doc->find("name"); n != doc->end() && n->is_string()) a.name = *n;
      if (auto e = doc->find("ext"); e != doc->end() && e->is_string()) a.ext = *e;
      if (auto an = doc->find("annotation"); an != doc->end()) {
        if (auto text_form = json::write_compact(*an)) {
          // The section id has the "anno:" prefix whichever form of record id was asked for.
          out.sections = section_as_list(annotation_shapes_text(*text_form, "anno:" + stem));
        }
      }
    }
  }
  return out;
}

}  // namespace

std::optional<assets::AssetWithCaption> try_get_asset_with_caption(db::DbConn& conn,
                                                                   std::string_view asset_id) {
  auto found = get_asset_with_caption(conn, asset_id);
  // Handles the error case only. An unknown id is an empty optional inside `found` and passes
  // through below.
  if (!found) return std::nullopt;
  return std::move(*found);
}

Result<std::optional<assets::AssetWithCaption>> get_asset_with_caption(db::DbConn& conn,
                                                                       std::string_view asset_id) {
  auto found = QV_TRY(db::query_first(conn, kWithCaptionSql, map_asset_caption_row, asset_id));
  if (!found) return std::nullopt;
  // A reference into `found`, so the section added below is part of what is returned.
  assets::AssetWithCaption& out = *found;
  if (auto section = newest_annotation_section(conn, asset_id)) {
    // No list at all and a list without the title are separate cases: the first creates the list,
    // the second appends to it.
    if (!out.sections) {
      out.sections = std::vector<assets::CaptionSection>{std::move(*section)};
    } else {
      bool titled = false;
      for (const auto& s : *out.sections) titled = titled || s.title == kAnnotationTitle;
      if (!titled) out.sections->push_back(std::move(*section));
    }
  }
  return found;
}

// Works in three steps: one query for all paths, a membership check per row when a project is
// given, then the annotation files for paths still without a result.
Result<AssetsByPath> resolve_assets_by_store_paths(
    db::DbConn& conn, const std::vector<std::string>& paths,
    const std::optional<std::string>& project_id,
    const std::optional<std::filesystem::path>& annotations_dir, AnnotationRecordId record_ids) {
  AssetsByPath out;
  if (paths.empty()) return out;

  std::string sql =
      fmt::format("SELECT {} FROM assets WHERE store_path IN (", assets::kAssetColumns.view());
  // Three paths give "?1, ?2, ?3". The values are bound, so quotes in a path never become part of
  // the SQL.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) sql += ", ";
    sql += fmt::format("?{}", i + 1);
  }
  sql += ")";

  // Filled inside the block so that the statement is gone before the membership queries use the
  // same connection.
  std::vector<assets::Asset> found;
  {
    // Prepared per call: the text depends on the number of paths.
    auto st = QV_TRY(conn.prepare(sql));
    for (std::size_t i = 0; i < paths.size(); ++i) st.bind(static_cast<int>(i + 1), paths[i]);
    found = QV_TRY(assets::read_asset_rows(st));
  }
  for (auto& asset : found) {
    if (project_id) {
      const bool member =
          QV_TRY(conn.query_value<std::int64_t>(kMembershipSql, *project_id, asset.id)) != 0;
      // The path of an asset dropped here stays out of `out`, so the annotations pass below still
      // tries it.
      if (!member) continue;
    }
    if (!asset.store_path) continue;
    // Copied out because `asset` is moved from before the key is used.
    const std::string key = *asset.store_path;
    assets::AssetWithCaption item;
    item.asset = std::move(asset);
    // When two rows share a stored path, the later one read replaces the earlier.
    out.insert_or_assign(key, std::move(item));
  }

  if (annotations_dir) {
    for (const auto& path : paths) {
      // Library rows win over annotation files, and a path named twice is probed once if the first
      // try succeeded.
      if (out.contains(path)) continue;
      if (auto record = annotation_record(path, *annotations_dir, record_ids)) {
        out.emplace(path, std::move(*record));
      }
    }
  }
  return out;
}

Result<std::vector<assets::Asset>> get_assets_by_ids(db::Database& db,
                                                     const std::vector<std::string>& ids) {
  auto conn = db.lock();
  std::unordered_set<std::string> seen;
  std::vector<assets::Asset> out;
  for (const auto& id : ids) {
    // insert reports false for an id already seen, so b, a, b is looked up as b, a.
    if (!seen.insert(id).second) continue;
    if (auto asset = QV_TRY(assets::get_asset(conn, id))) out.push_back(std::move(*asset));
  }
  return out;
}

Result<std::vector<AnalysisRecord>> list_asset_analyses(db::Database& db,
                                                        std::string_view asset_id) {
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(kAnalysesSql));
  st.bind(1, asset_id);
  std::vector<AnalysisRecord> out;
  while (QV_TRY(st.step())) {
    AnalysisRecord r;
    r.id = QV_TRY(db::read_text(st, 0));
    r.asset_id = QV_TRY(db::read_text(st, 1));
    r.kind = QV_TRY(db::read_text(st, 2));
    r.payload = QV_TRY(db::read_text(st, 3));
    // Provider and time may be NULL, hence the optional readers.
    r.provider = QV_TRY(db::read_opt_text(st, 4));
    r.created_at = QV_TRY(db::read_opt_i64(st, 5));
    out.push_back(std::move(r));
  }
  return out;
}

bool is_ulid_json_name(std::string_view name) {
  // 31 is 26 ULID characters plus the 5 of ".json". The suffix must be lower case; only the first
  // 26 characters are case-folded.
  if (name.size() != 31 || !name.ends_with(".json")) return false;
  for (char c : name.substr(0, 26)) {
    const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    const bool digit = u >= '0' && u <= '9';
    // Crockford's alphabet leaves out I, L, O and U. This tests the shape of the name, not whether
    // its 26 digits fit in 128 bits.
    const bool letter = u >= 'A' && u <= 'Z' && u != 'I' && u != 'L' && u != 'O' && u != 'U';
    if (!digit && !letter) return false;
  }
  return true;
}

Result<std::vector<assets::Asset>> list_conversation_assets(
    db::Database& db, std::string_view asset_id, const std::optional<std::string>& project_id) {
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(kConversationSql));
  st.bind(1, asset_id);
  // An absent project binds NULL, which the query reads as any project.
  st.bind(2, project_id);
  return assets::read_asset_rows(st);
}

Result<std::optional<std::string>> latest_caption_text(db::Database& db,
                                                       std::string_view asset_id) {
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(kLatestCaptionSql));
  st.bind(1, asset_id);
  if (!QV_TRY(st.step())) return std::nullopt;
  // A newest caption without a `text` value gives NULL here, so the caller sees the same nothing
  // as for no caption; older captions are not tried.
  return db::read_opt_text(st, 0);
}

Result<bool> asset_has_analysis(db::Database& db, std::string_view asset_id,
                                std::string_view kind) {
  auto conn = db.lock();
  // EXISTS yields exactly one row, 0 or 1, so there is a value to read even for an unknown asset.
  return QV_TRY(conn.query_value<std::int64_t>(kHasAnalysisSql, asset_id, kind)) != 0;
}

}  // namespace qv::core::records
