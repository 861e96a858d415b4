// The asset record: one row of `assets`, its row reader, its insert and single lookup, and the
// JSON forms in which assets travel to the pages and into other documents.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/const_text.h"
#include "support/json_record.h"

namespace qv::core::assets {

// The 21 columns every statement returning assets selects, in field order.
inline constexpr text::ConstText kAssetColumns =
    "id, name, ext, origin_path, store_path, thumb_path, size, width, height, duration, phash, "
    "colors, rating, source, source_url, folder_id, created_at, file_mtime, "
    "generation_session_id, reference_count, library_hidden";
// Their number: the index of the first column a statement selects after them.
inline constexpr int kAssetColumnCount = 21;
static_assert(std::ranges::count(kAssetColumns.view(), ',') + 1 == kAssetColumnCount);
// The same columns prefixed "a." for statements that join other tables to `assets a`.
inline constexpr auto kAssetColumnsA = text::prefix_each<"a.", kAssetColumns>();

// One stored picture or video. `name_manual` of the table is deliberately not carried.
struct Asset {
  std::string id;
  std::string name;
  std::optional<std::string> ext;
  std::optional<std::string> origin_path;
  std::optional<std::string> store_path;
  std::optional<std::string> thumb_path;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<double> duration;
  std::optional<std::string> phash;
  std::optional<std::string> colors;
  std::optional<std::int64_t> rating;
  std::optional<std::string> source;
  std::optional<std::string> source_url;
  std::optional<std::string> folder_id;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> file_mtime;
  std::optional<std::string> generation_session_id;
  std::int64_t reference_count = 0;
  bool library_hidden = false;

  friend bool operator==(const Asset&, const Asset&) = default;

  static constexpr auto json_record = json::record(
      {.name = "Asset", .array_form = false}, json::field("id", &Asset::id),
      json::field("name", &Asset::name), json::field("ext", &Asset::ext),
      json::field("origin_path", &Asset::origin_path),
      json::field("store_path", &Asset::store_path), json::field("thumb_path", &Asset::thumb_path),
      json::field("size", &Asset::size), json::field("width", &Asset::width),
      json::field("height", &Asset::height), json::field("duration", &Asset::duration),
      json::field("phash", &Asset::phash), json::field("colors", &Asset::colors),
      json::field("rating", &Asset::rating), json::field("source", &Asset::source),
      json::field("source_url", &Asset::source_url), json::field("folder_id", &Asset::folder_id),
      json::field("created_at", &Asset::created_at), json::field("file_mtime", &Asset::file_mtime),
      json::field("generation_session_id", &Asset::generation_session_id),
      json::field("reference_count", &Asset::reference_count, json::kDefault),
      json::field("library_hidden", &Asset::library_hidden, json::kDefault));
};

// One titled part of a caption; `id` names the section's source where it has one.
struct CaptionSection {
  std::string title;
  std::string body;
  std::optional<std::string> id;

  friend bool operator==(const CaptionSection&, const CaptionSection&) = default;

  // Object form {"title","body"[,"id"]}; readers also take [title, body] or [title, body, id].
  static constexpr auto json_record =
      json::record({.name = "CaptionSection"}, json::field("title", &CaptionSection::title),
                   json::field("body", &CaptionSection::body),
                   json::field("id", &CaptionSection::id, json::kDefault | json::kOmitWhenEmpty));
};

// An asset with the extras of its newest caption. Written as one object: the asset's members,
// then "caption", "sections", "dimensions" and "parse_status" (null when absent).
struct AssetWithCaption {
  Asset asset;
  std::optional<std::string> caption;
  std::optional<std::vector<CaptionSection>> sections;
  std::optional<std::map<std::string, std::string>> dimensions;
  std::optional<std::string> parse_status;

  friend bool operator==(const AssetWithCaption&, const AssetWithCaption&) = default;
};

// One row of `folders` as the folder and collection listings return it.
struct LibraryFolder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> kind;
  std::optional<std::string> smart_query;

  friend bool operator==(const LibraryFolder&, const LibraryFolder&) = default;

  static constexpr auto json_record =
      json::record({.name = "LibraryFolder"}, json::field("id", &LibraryFolder::id),
                   json::field("name", &LibraryFolder::name),
                   json::field("parent_id", &LibraryFolder::parent_id),
                   json::field("kind", &LibraryFolder::kind),
                   json::field("smart_query", &LibraryFolder::smart_query));
};

// ---- database ------------------------------------------------------------------------------

// Reads the current row into an Asset, each field from the result column of its name (ASCII
// case ignored, first match wins), so column order and extra columns do not matter. A missing
// column, a value of the wrong storage class or text that is not UTF-8 is a Db error (the
// wording of db/row_read.h). Runs under the caller's lock.
Result<Asset> map_asset_row(const db::Statement& row);

// Where a statement's rows hold the asset columns, looked up by name as above once for the
// statement: a listing of 100k rows maps them by position. Fails as `map_asset_row` does when a
// column is missing.
struct AssetColumnMap {
  std::array<int, kAssetColumnCount> at{};
  static Result<AssetColumnMap> of(const db::Statement& st);
};
// The same reading as `map_asset_row`, from the given positions.
Result<Asset> map_asset_row(const db::Statement& row, const AssetColumnMap& columns);

// Appends the current row as the asset object `append_record` writes for the Asset that
// `map_asset_row` reads from it, without making that record: a view of 100k assets is written
// straight from its rows. Fails where `map_asset_row` fails, with its error; `out` then holds part
// of an object.
Result<void> append_asset_row_json(std::string& out, const db::Statement& row,
                                   const AssetColumnMap& columns);

// The ids of `assets`, in order.
std::vector<std::string> collect_record_ids(const std::vector<Asset>& assets);

// The asset with that id, hidden ones included; nothing when there is none. Locks by itself.
Result<std::optional<Asset>> get_asset(db::Database& db, std::string_view id);
// The same on a connection the caller already holds.
Result<std::optional<Asset>> get_asset(db::DbConn& conn, std::string_view id);

// Inserts a new row. `reference_count` and the manual-name flag take the table defaults; absent
// fields are stored as NULL (so the `rating`/`source` defaults never apply). Locks by itself.
Result<void> insert_asset(db::Database& db, const Asset& asset);
// The same on a connection (or inside a transaction) the caller already holds.
Result<void> insert_asset(db::DbConn& conn, const Asset& asset);

// Changes of one row that other stores make inside their own transactions; the assets table is
// written here only. Each runs on the caller's connection; a missing row changes nothing.
Result<void> delete_asset_row(db::DbConn& conn, std::string_view id);
Result<void> set_asset_folder(db::DbConn& conn, std::string_view id, std::string_view folder_id);
Result<void> set_asset_library_hidden(db::DbConn& conn, std::string_view id, bool hidden);
// Shows the asset in the library again, but only when it is an external file's record.
Result<void> show_external_asset_in_library(db::DbConn& conn, std::string_view id);
// Names the asset unless the user named it; true when the row changed.
Result<bool> set_automatic_asset_name(db::DbConn& conn, std::string_view id, std::string_view name);

// ---- JSON ----------------------------------------------------------------------------------
// Value forms keep the declared member order; the text forms are compact and fail only on text
// that is not valid UTF-8 (Other "json: ...").

nlohmann::ordered_json asset_json(const Asset& asset);
Result<std::string> serialize_asset(const Asset& asset);
nlohmann::ordered_json asset_list_json(const std::vector<Asset>& assets);
Result<std::string> serialize_asset_list(const std::vector<Asset>& assets);

// The list as an in-memory value whose objects list their members in ascending key order.
Result<nlohmann::json> assets_to_json_value(const std::vector<Asset>& assets);
// Puts `duration` into `object`: null when absent or not finite, else the number.
void insert_duration_field(nlohmann::json& object, const std::optional<double>& duration);

nlohmann::ordered_json asset_with_caption_json(const AssetWithCaption& item);
Result<std::string> serialize_asset_with_caption(const AssetWithCaption& item);
nlohmann::ordered_json write_asset_list(const std::vector<AssetWithCaption>& items);
// Adds the list as member `name` of `object`.
void write_asset_list_field(nlohmann::ordered_json& object, std::string_view name,
                            const std::vector<AssetWithCaption>& items);

nlohmann::ordered_json caption_sections_json(const std::vector<CaptionSection>& sections);
nlohmann::ordered_json folder_list_json(const std::vector<LibraryFolder>& folders);
Result<std::string> serialize_folder_list(const std::vector<LibraryFolder>& folders);

// Reads an asset object back (side records): `id` and `name` required, other members optional,
// unknown members ignored, a member given twice refused.
Result<Asset> read_asset_json(std::string_view text);
Result<Asset> read_asset_json_value(const nlohmann::json& value);

}  // namespace qv::core::assets

namespace qv::json {
template <class T>
struct JsonWriter;
// By hand because the asset's members sit in the same object as the caption extras, which a
// declared record cannot say.
template <>
struct JsonWriter<core::assets::AssetWithCaption> {
  static nlohmann::ordered_json write(const core::assets::AssetWithCaption& item);
};
}  // namespace qv::json
