/*
 * Moves asset records between rows of `assets`, the in-memory Asset and JSON. Column positions are
 * looked up by name once into an AssetColumnMap; from there a row becomes either an Asset or,
 * without that step, JSON text. The two paths keep separate tables in `kAssetColumns` order and
 * must be changed together. Writes run on a connection the caller holds, while the overloads
 * taking a Database lock it and forward. On the way out, value builders make ordered JSON and the
 * serialize functions pass it through one helper that turns writer errors into AppError.
 */
#include "core/assets/asset.h"

#include <charconv>
#include <cmath>
#include <ranges>

#include "db/row_read.h"
#include "support/json_read.h"
#include "support/json_value.h"
#include "support/json_write.h"

namespace qv::core::assets {
namespace {

constexpr auto kGetAssetSql = "SELECT " + kAssetColumns + " FROM assets WHERE id = ?1";

// The placeholders follow the argument order in `insert_asset`, not `kAssetColumns`:
// `reference_count` is left out, so `library_hidden` is ?20 directly after `generation_session_id`
// at ?19.
constexpr std::string_view kInsertAssetSql =
    "INSERT INTO assets (id, name, ext, origin_path, store_path, thumb_path, size, width, height, "
    "duration, phash, colors, rating, source, source_url, folder_id, created_at, file_mtime, "
    "generation_session_id, library_hidden) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20)";

Result<std::string> compact(const nlohmann::ordered_json& value) {
  auto text = json::write_compact(value);
  if (!text) return fail(app_error_from_json(text.error()));
  return std::move(*text);
}

// JSON has no NaN or infinity, so such a duration becomes null, the same as an absent one.
nlohmann::ordered_json json_duration(const std::optional<double>& d) {
  if (!d || !std::isfinite(*d)) return nullptr;
  return *d;
}

}  // namespace

Result<AssetColumnMap> AssetColumnMap::of(const db::Statement& st) {
  AssetColumnMap map;
  std::size_t i = 0;
  // The split needs exactly a comma and one space between names. The header's assertion ties the
  // comma count to the array size, so `i` stays within `at`.
  for (auto name : std::views::split(kAssetColumns.view(), std::string_view(", "))) {
    map.at[i++] = QV_TRY(db::require_column(st, std::string_view(name.begin(), name.end())));
  }
  return map;
}

// Looks up all the columns again on every call, which suits a single row; loops should build the
// map once and use the other overload.
Result<Asset> map_asset_row(const db::Statement& row) {
  return map_asset_row(row, QV_TRY(AssetColumnMap::of(row)));
}

Result<Asset> map_asset_row(const db::Statement& row, const AssetColumnMap& columns) {
  // Positions in the order of `kAssetColumns`, which is the field order.
  const auto& c = columns.at;
  // The indexes are positions in `kAssetColumns`, not in the result: if a statement selects `name`
  // before `id`, c[0] is 1 and c[1] is 0. A column inserted in the middle of the list shifts every
  // index after it.
  Asset a;
  a.id = QV_TRY(db::read_text(row, c[0]));
  a.name = QV_TRY(db::read_text(row, c[1]));
  a.ext = QV_TRY(db::read_opt_text(row, c[2]));
  a.origin_path = QV_TRY(db::read_opt_text(row, c[3]));
  a.store_path = QV_TRY(db::read_opt_text(row, c[4]));
  a.thumb_path = QV_TRY(db::read_opt_text(row, c[5]));
  a.size = QV_TRY(db::read_opt_i64(row, c[6]));
  a.width = QV_TRY(db::read_opt_i64(row, c[7]));
  a.height = QV_TRY(db::read_opt_i64(row, c[8]));
  a.duration = QV_TRY(db::read_opt_real(row, c[9]));
  a.phash = QV_TRY(db::read_opt_text(row, c[10]));
  a.colors = QV_TRY(db::read_opt_text(row, c[11]));
  a.rating = QV_TRY(db::read_opt_i64(row, c[12]));
  a.source = QV_TRY(db::read_opt_text(row, c[13]));
  a.source_url = QV_TRY(db::read_opt_text(row, c[14]));
  a.folder_id = QV_TRY(db::read_opt_text(row, c[15]));
  a.created_at = QV_TRY(db::read_opt_i64(row, c[16]));
  a.file_mtime = QV_TRY(db::read_opt_i64(row, c[17]));
  a.generation_session_id = QV_TRY(db::read_opt_text(row, c[18]));
  a.reference_count = QV_TRY(db::read_i64(row, c[19]));
  a.library_hidden = QV_TRY(db::read_i64(row, c[20])) != 0;
  return a;
}

Result<void> append_asset_row_json(std::string& out, const db::Statement& row,
                                   const AssetColumnMap& columns) {
  // How each column of `kAssetColumns` is read, in the order `map_asset_row` reads them; the
  // record's keys are the column names.
  enum class Kind { kText, kOptText, kOptInt, kOptReal, kInt, kFlag };
  using enum Kind;
  // Entry i describes column i of `kAssetColumns`: 9 is `duration`, 19 `reference_count`, 20
  // `library_hidden`. The array size does not catch two swapped entries, and a wrong kind would
  // make this output differ from `map_asset_row`.
  static constexpr Kind kKinds[kAssetColumnCount] = {
      kText,    kText,    kOptText, kOptText, kOptText, kOptText, kOptInt,
      kOptInt,  kOptInt,  kOptReal, kOptText, kOptText, kOptInt,  kOptText,
      kOptText, kOptText, kOptInt,  kOptInt,  kOptText, kInt,     kFlag};
  // Built once, on the first call, with punctuation included: the first key is `{"id":` and the
  // second `,"name":`. The loop below therefore needs no special case for the opening brace or the
  // commas.
  static const auto kKeys = [] {
    std::array<std::string, kAssetColumnCount> keys;
    std::size_t i = 0;
    for (auto name : std::views::split(kAssetColumns.view(), std::string_view(", "))) {
      keys[i] = i == 0 ? "{" : ",";
      json::append_quoted(keys[i], std::string_view(name.begin(), name.end()));
      keys[i++] += ':';
    }
    return keys;
  }();
  auto append_int = [&](std::int64_t v) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so `to_chars` cannot
    // run out of room and its end pointer needs no error check.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  for (int i = 0; i < kAssetColumnCount; ++i) {
    const int col = columns.at[static_cast<std::size_t>(i)];
    out += kKeys[static_cast<std::size_t>(i)];
    switch (kKinds[i]) {
      case kText:
        json::append_quoted(out, QV_TRY(db::read_text_view(row, col)));
        break;
      case kOptText:
        if (auto t = QV_TRY(db::read_opt_text_view(row, col))) {
          json::append_quoted(out, *t);
        } else {
          out += "null";
        }
        break;
      case kOptInt:
        if (auto v = QV_TRY(db::read_opt_i64(row, col))) {
          append_int(*v);
        } else {
          out += "null";
        }
        break;
      case kOptReal:
        // Same rule as `json_duration`: a non-finite number is written as null, keeping both JSON
        // paths equal.
        if (auto v = QV_TRY(db::read_opt_real(row, col)); v && std::isfinite(*v)) {
          json::append_float(out, *v);
        } else {
          out += "null";
        }
        break;
      case kInt:
        append_int(QV_TRY(db::read_i64(row, col)));
        break;
      case kFlag:
        out += QV_TRY(db::read_i64(row, col)) != 0 ? "true" : "false";
        break;
    }
  }
  out += '}';
  return {};
}

Result<std::optional<Asset>> get_asset(db::DbConn& conn, std::string_view id) {
  auto st = QV_TRY(conn.prepare_cached(kGetAssetSql));
  st.bind(1, id);
  if (!QV_TRY(st.step())) return std::nullopt;
  // Unwrapped first so that a mapping error is returned as an error and a good Asset is wrapped in
  // the optional.
  return QV_TRY(map_asset_row(st));
}

std::vector<std::string> collect_record_ids(const std::vector<Asset>& assets) {
  std::vector<std::string> ids;
  ids.reserve(assets.size());
  for (const auto& a : assets) ids.push_back(a.id);
  return ids;
}

Result<std::optional<Asset>> get_asset(db::Database& db, std::string_view id) {
  // The local keeps the connection locked until the lookup has returned; the Asset holds its own
  // strings, so it can be used after the lock is gone.
  auto conn = db.lock();
  return get_asset(conn, id);
}

Result<void> insert_asset(db::DbConn& conn, const Asset& a) {
  // Bound by position to ?1 through ?20. `a.reference_count` is ignored: an Asset carrying 5 is
  // still stored with the table's default.
  QV_TRY(conn.execute(kInsertAssetSql, a.id, a.name, a.ext, a.origin_path, a.store_path,
                      a.thumb_path, a.size, a.width, a.height, a.duration, a.phash, a.colors,
                      a.rating, a.source, a.source_url, a.folder_id, a.created_at, a.file_mtime,
                      a.generation_session_id, a.library_hidden));
  return {};
}

Result<void> delete_asset_row(db::DbConn& conn, std::string_view id) {
  QV_TRY(conn.execute("DELETE FROM assets WHERE id = ?1", id));
  return {};
}

Result<void> set_asset_folder(db::DbConn& conn, std::string_view id, std::string_view folder_id) {
  QV_TRY(conn.execute("UPDATE assets SET folder_id = ?1 WHERE id = ?2", folder_id, id));
  return {};
}

Result<void> set_asset_library_hidden(db::DbConn& conn, std::string_view id, bool hidden) {
  // Here ?1 is the id and ?2 the value, the reverse of `set_asset_folder`. The flag is stored as 1
  // or 0, which the row readers test against zero.
  QV_TRY(conn.execute("UPDATE assets SET library_hidden=?2 WHERE id=?1", id,
                      std::int64_t{hidden ? 1 : 0}));
  return {};
}

Result<void> show_external_asset_in_library(db::DbConn& conn, std::string_view id) {
  // The membership test sits in the statement itself, so an asset without an `external_assets` row
  // stays as it was and the call still succeeds.
  QV_TRY(
      conn.execute("UPDATE assets SET library_hidden=0 WHERE id=?1 AND id IN (SELECT asset_id FROM "
                   "external_assets)",
                   id));
  return {};
}

Result<bool> set_automatic_asset_name(db::DbConn& conn, std::string_view id,
                                      std::string_view name) {
  // Testing `name_manual` in the same UPDATE leaves no gap between check and write. False covers
  // both a missing asset and one whose name was set by hand.
  const auto changed = QV_TRY(
      conn.execute("UPDATE assets SET name = ?1 WHERE id = ?2 AND name_manual = 0", name, id));
  return changed > 0;
}

Result<void> insert_asset(db::Database& db, const Asset& asset) {
  auto conn = db.lock();
  return insert_asset(conn, asset);
}

// ---- JSON ----------------------------------------------------------------------------------

nlohmann::ordered_json asset_json(const Asset& asset) {
  auto out = json::write_json(asset);
  // Replaces the value of the member already written, so "duration" keeps its place between
  // "height" and "phash".
  out["duration"] = json_duration(asset.duration);
  return out;
}

Result<std::string> serialize_asset(const Asset& asset) { return compact(asset_json(asset)); }

nlohmann::ordered_json asset_list_json(const std::vector<Asset>& assets) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // The JSON value has no reserve of its own, so the underlying array is reached to allocate once
  // for the whole list.
  auto& items = out.get_ref<nlohmann::ordered_json::array_t&>();
  items.reserve(assets.size());
  for (const auto& a : assets) items.push_back(asset_json(a));
  return out;
}

Result<std::string> serialize_asset_list(const std::vector<Asset>& assets) {
  return compact(asset_list_json(assets));
}

// The rule of `json_duration` for the key-sorted JSON type; an existing "duration" is overwritten.
void insert_duration_field(nlohmann::json& object, const std::optional<double>& duration) {
  if (!duration || !std::isfinite(*duration)) {
    object["duration"] = nullptr;
  } else {
    object["duration"] = *duration;
  }
}

Result<nlohmann::json> assets_to_json_value(const std::vector<Asset>& assets) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : assets) {
    // Converting from the ordered type re-sorts the members by key, so declaration order is lost
    // here on purpose of the target type.
    nlohmann::json obj(json::write_json(a));
    insert_duration_field(obj, a.duration);
    out.push_back(std::move(obj));
  }
  return out;
}

nlohmann::ordered_json caption_sections_json(const std::vector<CaptionSection>& sections) {
  return json::write_json(sections);
}

nlohmann::ordered_json asset_with_caption_json(const AssetWithCaption& item) {
  return json::write_json(item);
}

Result<std::string> serialize_asset_with_caption(const AssetWithCaption& item) {
  return compact(asset_with_caption_json(item));
}

nlohmann::ordered_json write_asset_list(const std::vector<AssetWithCaption>& items) {
  return json::write_json(items);
}

void write_asset_list_field(nlohmann::ordered_json& object, std::string_view name,
                            const std::vector<AssetWithCaption>& items) {
  // Assignment replaces a member that already has this name; a new one goes to the end of the
  // object.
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

Result<Asset> read_asset_json_value(const nlohmann::json& value) {
  auto r = json::read_json<Asset>(value);
  // The reader's own error type is converted here, so callers see an AppError as they do from the
  // text form.
  if (!r) return fail(app_error_from_json(r.error()));
  return std::move(*r);
}

}  // namespace qv::core::assets

namespace qv::json {

nlohmann::ordered_json JsonWriter<core::assets::AssetWithCaption>::write(
    const core::assets::AssetWithCaption& item) {
  // Starts from `asset_json` rather than the plain record writer so that the duration rule holds
  // here too. The four extras are then appended behind the asset's members; emplace would keep an
  // existing member of the same name, so no Asset field may be called "caption", "sections",
  // "dimensions" or "parse_status".
  auto out = core::assets::asset_json(item.asset);
  auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
  members.emplace_back("caption", write_json(item.caption));
  members.emplace_back("sections", write_json(item.sections));
  members.emplace_back("dimensions", write_json(item.dimensions));
  members.emplace_back("parse_status", write_json(item.parse_status));
  return out;
}

}  // namespace qv::json
