/*
 * Maps rows of `assets` to Asset values and back, and turns assets, captioned assets and folders
 * into JSON. Overloads taking a Database lock it and forward to those taking a connection, which
 * do the work. On the JSON side asset_json builds the base object, the list and caption forms
 * extend it, and the serialize functions turn the finished value into text as their last step. Two
 * functions build plain nlohmann::json or read it back into an Asset.
 */
#include "core/library/asset.h"

#include <cmath>

#include "db/row_read.h"
#include "support/json_read.h"
#include "support/json_write.h"

namespace qv::core::library {
namespace {

// map_asset_row reads this result, so kAssetColumns has to yield each name it looks up,
// reference_count included.
constexpr auto kGetAssetSql = "SELECT " + kAssetColumns + " FROM assets WHERE id = ?1";

// Placeholders are matched by position with the arguments in insert_asset: ?1 is id, ?7 is size,
// ?20 is library_hidden. A new column needs a name, a placeholder and an argument at the same
// position. reference_count is read back but not written here.
constexpr std::string_view kInsertAssetSql =
    "INSERT INTO assets (id, name, ext, origin_path, store_path, thumb_path, size, width, height, "
    "duration, phash, colors, rating, source, source_url, folder_id, created_at, file_mtime, "
    "generation_session_id, library_hidden) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20)";

// Translates a JSON write error into an AppError, so the serialize functions fail with the same
// error type as the database functions.
Result<std::string> compact(const nlohmann::ordered_json& value) {
  auto text = json::write_compact(value);
  if (!text) return fail(app_error_from_json(text.error()));
  return std::move(*text);
}

nlohmann::ordered_json json_duration(const std::optional<double>& d) {
  if (!d || !std::isfinite(*d)) return nullptr;
  return *d;
}

}  // namespace

// Columns are found by name, so their order in the SELECT does not matter, but a query that lacks
// one of them fails the whole mapping. Columns read with the `opt` readers keep SQL NULL as an
// empty optional; id, name, reference_count and library_hidden have no such empty state in Asset.
Result<Asset> map_asset_row(const db::Statement& row) {
  auto at = [&](std::string_view name) { return db::require_column(row, name); };
  Asset a;
  a.id = QV_TRY(db::read_text(row, QV_TRY(at("id"))));
  a.name = QV_TRY(db::read_text(row, QV_TRY(at("name"))));
  a.ext = QV_TRY(db::read_opt_text(row, QV_TRY(at("ext"))));
  a.origin_path = QV_TRY(db::read_opt_text(row, QV_TRY(at("origin_path"))));
  a.store_path = QV_TRY(db::read_opt_text(row, QV_TRY(at("store_path"))));
  a.thumb_path = QV_TRY(db::read_opt_text(row, QV_TRY(at("thumb_path"))));
  a.size = QV_TRY(db::read_opt_i64(row, QV_TRY(at("size"))));
  a.width = QV_TRY(db::read_opt_i64(row, QV_TRY(at("width"))));
  a.height = QV_TRY(db::read_opt_i64(row, QV_TRY(at("height"))));
  a.duration = QV_TRY(db::read_opt_real(row, QV_TRY(at("duration"))));
  a.phash = QV_TRY(db::read_opt_text(row, QV_TRY(at("phash"))));
  a.colors = QV_TRY(db::read_opt_text(row, QV_TRY(at("colors"))));
  a.rating = QV_TRY(db::read_opt_i64(row, QV_TRY(at("rating"))));
  a.source = QV_TRY(db::read_opt_text(row, QV_TRY(at("source"))));
  a.source_url = QV_TRY(db::read_opt_text(row, QV_TRY(at("source_url"))));
  a.folder_id = QV_TRY(db::read_opt_text(row, QV_TRY(at("folder_id"))));
  a.created_at = QV_TRY(db::read_opt_i64(row, QV_TRY(at("created_at"))));
  a.file_mtime = QV_TRY(db::read_opt_i64(row, QV_TRY(at("file_mtime"))));
  a.generation_session_id = QV_TRY(db::read_opt_text(row, QV_TRY(at("generation_session_id"))));
  a.reference_count = QV_TRY(db::read_i64(row, QV_TRY(at("reference_count"))));
  // SQLite stores the flag as an integer; every non-zero value counts as hidden.
  a.library_hidden = QV_TRY(db::read_i64(row, QV_TRY(at("library_hidden")))) != 0;
  return a;
}

Result<std::optional<Asset>> get_asset(db::DbConn& conn, std::string_view id) {
  auto st = QV_TRY(conn.prepare_cached(kGetAssetSql));
  st.bind(1, id);
  // No row is a success holding nullopt, so callers can tell an unknown id from a failed read.
  if (!QV_TRY(st.step())) return std::nullopt;
  return QV_TRY(map_asset_row(st));
}

// `conn` lives until the return, so the lock covers both the query and the mapping of its row. A
// caller that already has a connection uses the other overload.
Result<std::optional<Asset>> get_asset(db::Database& db, std::string_view id) {
  auto conn = db.lock();
  return get_asset(conn, id);
}

Result<void> insert_asset(db::DbConn& conn, const Asset& a) {
  // The argument order must follow the column list exactly. Swapping two neighbours of one type,
  // such as store_path and thumb_path, would still compile and store the values in the wrong
  // columns.
  QV_TRY(conn.execute(kInsertAssetSql, a.id, a.name, a.ext, a.origin_path, a.store_path,
                      a.thumb_path, a.size, a.width, a.height, a.duration, a.phash, a.colors,
                      a.rating, a.source, a.source_url, a.folder_id, a.created_at, a.file_mtime,
                      a.generation_session_id, a.library_hidden));
  return {};
}

Result<void> insert_asset(db::Database& db, const Asset& asset) {
  auto conn = db.lock();
  return insert_asset(conn, asset);
}

// ---- JSON ----------------------------------------------------------------------------------

nlohmann::ordered_json asset_json(const Asset& asset) {
  auto out = json::write_json(asset);
  // Replaces the value from the generic writer, so a non-finite duration ends up as null.
  // Assigning to a key that ordered_json already has keeps its place among the members.
  out["duration"] = json_duration(asset.duration);
  return out;
}

Result<std::string> serialize_asset(const Asset& asset) { return compact(asset_json(asset)); }

nlohmann::ordered_json asset_list_json(const std::vector<Asset>& assets) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // The JSON type has no reserve of its own; the reference to its underlying array gives access to
  // one.
  auto& items = out.get_ref<nlohmann::ordered_json::array_t&>();
  items.reserve(assets.size());
  for (const auto& a : assets) items.push_back(asset_json(a));
  return out;
}

Result<std::string> serialize_asset_list(const std::vector<Asset>& assets) {
  return compact(asset_list_json(assets));
}

// Applies the rule of json_duration to an nlohmann::json object, in place: missing, NaN and
// infinite durations all become null.
void insert_duration_field(nlohmann::json& object, const std::optional<double>& duration) {
  if (!duration || !std::isfinite(*duration)) {
    object["duration"] = nullptr;
  } else {
    object["duration"] = *duration;
  }
}

// Builds the list as nlohmann::json, whose objects sort their keys; asset_list_json keeps the
// written order instead. Starting from an array makes an empty input [] and not null.
Result<nlohmann::json> assets_to_json_value(const std::vector<Asset>& assets) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : assets) {
    // Parentheses matter here: with braces the value could be taken as an initializer list and end
    // up wrapped in a one-element array.
    nlohmann::json obj(json::write_json(a));
    insert_duration_field(obj, a.duration);
    out.push_back(std::move(obj));
  }
  return out;
}

nlohmann::ordered_json caption_sections_json(const std::vector<CaptionSection>& sections) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : sections) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    obj["title"] = s.title;
    obj["body"] = s.body;
    // A section without an id gets no "id" member at all, not a null one.
    if (s.id) obj["id"] = *s.id;
    out.push_back(std::move(obj));
  }
  return out;
}

// Adds the caption members after those of the asset. All four are written even when empty, and
// null differs from empty: absent sections give null, an empty section list gives [].
nlohmann::ordered_json asset_with_caption_json(const AssetWithCaption& item) {
  auto out = asset_json(item.asset);
  // The explicit ordered_json gives both branches of the conditional one type, with nullptr
  // converting to JSON null.
  out["caption"] = item.caption ? nlohmann::ordered_json(*item.caption) : nullptr;
  out["sections"] = item.sections ? caption_sections_json(*item.sections) : nullptr;
  if (item.dimensions) {
    nlohmann::ordered_json dims = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *item.dimensions) dims[k] = v;  // std::map: ascending keys
    out["dimensions"] = std::move(dims);
  } else {
    out["dimensions"] = nullptr;
  }
  out["parse_status"] = item.parse_status ? nlohmann::ordered_json(*item.parse_status) : nullptr;
  return out;
}

Result<std::string> serialize_asset_with_caption(const AssetWithCaption& item) {
  return compact(asset_with_caption_json(item));
}

nlohmann::ordered_json write_asset_list(const std::vector<AssetWithCaption>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(asset_with_caption_json(item));
  return out;
}

// `object` must be a JSON object or null, because indexing another kind by name throws. A member
// already called `name` is replaced.
void write_asset_list_field(nlohmann::ordered_json& object, std::string_view name,
                            const std::vector<AssetWithCaption>& items) {
  object[std::string(name)] = write_asset_list(items);
}

nlohmann::ordered_json folder_list_json(const std::vector<LibraryFolder>& folders) {
  return json::write_json(folders);
}

Result<std::string> serialize_folder_list(const std::vector<LibraryFolder>& folders) {
  return compact(folder_list_json(folders));
}

Result<Asset> read_asset_json(std::string_view text) {
  return json::read_json_text_result<Asset>(text);
}

// Takes an already parsed value, so the JSON error has to be converted to an AppError here before
// it is returned.
Result<Asset> read_asset_json_value(const nlohmann::json& value) {
  auto r = json::read_json<Asset>(value);
  if (!r) return fail(app_error_from_json(r.error()));
  return std::move(*r);
}

}  // namespace qv::core::library
