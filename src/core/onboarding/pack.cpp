/*
 * Verifies, releases and imports the onboarding pack. Both release and import begin with
 * read_onboarding_pack, so files are copied and rows written only after the manifest and the
 * listed digests have matched. Release builds a verified copy beside the destination and renames
 * it into place. Import gives the rows new ids in memory, then copies media and inserts rows
 * inside one transaction; the copied files lie outside that transaction, so their paths are
 * collected in a list and deleted when writing fails.
 */
#include "core/onboarding/pack.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/assets/ingest.h"
#include "core/onboarding/onboarding_pack.h"
#include "media/thumbnail.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_write.h"

namespace qv::core::onboarding {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using IdMap = std::unordered_map<std::string, std::string>;

constexpr std::string_view kVersionMismatch = "初始引导版本不匹配，请重新从入门引导释放文件夹";
constexpr std::string_view kDamaged = "初始引导文件损坏或被修改：";
constexpr std::string_view kBadField = "引导数据字段无效";
constexpr std::string_view kNoProject = "请先新建创作，再导入包含画板的初始引导";

// Missing members and wrong types make the JSON library throw; the catch turns these into an
// ordinary error, so callers see only a Result.
Result<Pack> parse_pack(std::string_view text) {
  auto root = QV_TRY(json::parse_json_result(text));
  Pack pack;
  try {
    pack.version = root.at("version").get<std::string>();
    for (const auto& [name, digest] : root.at("files").items()) {
      pack.files.emplace(name, digest.get<std::string>());
    }
    for (const auto& [table, rows] : root.at("tables").items()) {
      auto& out = pack.tables[table];
      for (const auto& row : rows) {
        PackRow r;
        for (const auto& [column, value] : row.items()) r.emplace(column, value);
        out.push_back(std::move(r));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(app_error_from_json(e.what()));
  }
  return pack;
}

// Pack file names are bare names: nothing that could leave the folder.
bool bare_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Removes the temporary copy on every return path. After a successful rename the path no longer
// exists and the removal does nothing.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Builds the column list and the marks in the row's map order: a row with id and ext gives "INSERT
// INTO assets (ext,id) VALUES (?,?)". Values must be bound by walking the same row, or they land
// in the wrong columns.
Result<db::Statement> prepared_insert(db::DbConn& conn, std::string_view table,
                                      const PackRow& row) {
  std::string sql = "INSERT INTO ";
  sql += table;
  sql += " (";
  std::string marks;
  bool first = true;
  for (const auto& [column, value] : row) {
    if (!first) {
      sql += ',';
      marks += ',';
    }
    first = false;
    sql += column;
    marks += '?';
  }
  sql += ") VALUES (" + marks + ")";
  return conn.prepare(sql);
}

// One row value as the database stores it.
Result<void> bind_pack_value(db::Statement& st, int idx, const Json& v) {
  // The unsigned test must precede the integer test, because is_number_integer is also true for
  // unsigned values. Numbers above 9223372036854775807 do not fit a signed 64-bit column and are
  // bound as doubles, losing precision. Booleans, arrays and objects are refused.
  if (v.is_null()) {
    st.bind(idx, nullptr);
  } else if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      st.bind(idx, static_cast<std::int64_t>(u));
    } else {
      st.bind(idx, static_cast<double>(u));
    }
  } else if (v.is_number_integer()) {
    st.bind(idx, v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    st.bind(idx, v.get<double>());
  } else if (v.is_string()) {
    st.bind(idx, std::string_view(v.get_ref<const std::string&>()));
  } else {
    return fail(AppError::other(std::string(kBadField)));
  }
  return {};
}

// Columns come from the pack, so they are pasted into SQL only when the table has them.
Result<void> check_columns(db::DbConn& conn, std::string_view table, const PackRow& row) {
  auto known = QV_TRY(conn.query_all(
      "SELECT name FROM pragma_table_info(?1)",
      [](const db::Statement& s) { return s.get_text(0); }, table));
  for (const auto& [column, value] : row) {
    if (std::find(known.begin(), known.end(), column) == known.end()) {
      return fail(AppError::other(std::string(kBadField)));
    }
  }
  return {};
}

// Copies the file named in `column` to `destination` and puts the new path in the row. A missing
// or non-string column is left as it is, so an asset without a thumbnail passes.
Result<void> copy_member(files::FileEnv& env, const fs::path& pack_folder, PackRow& row,
                         const char* column, const fs::path& destination,
                         std::vector<fs::path>& created) {
  auto it = row.find(column);
  if (it == row.end() || !it->second.is_string()) return {};
  const auto name = it->second.get<std::string>();
  if (!bare_name(name)) return fail(AppError::other(std::string(kBadField)));
  QV_TRY(files::create_folders(env, destination.parent_path()));
  // Recorded before the copy starts, so that a file left half written by a failed copy is removed
  // too.
  created.push_back(destination);
  std::error_code ec;
  fs::copy_file(pack_folder / name, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(AppError::io(ec));
  it->second = destination.string();
  return {};
}

Result<void> insert_onboarding_rows(const assets::LibraryPaths& target,
                                    file_workspace::FileWorkspaceState* data_folder,
                                    const fs::path& pack_folder, Pack& pack,
                                    std::vector<fs::path>& created, const std::string& project_id,
                                    db::DbConn& conn, db::Tx& tx) {
  auto& env = conn.file_env();
  // Asset rows get their final paths before the insert loop, which writes rows exactly as they
  // stand. The ids here are already the new ones, so the store and thumbnail paths are built from
  // the new id, not the pack's.
  for (auto& row : pack.tables["assets"]) {
    auto id_it = row.find("id");
    auto ext_it = row.find("ext");
    auto origin_it = row.find("origin_path");
    if (id_it == row.end() || !id_it->second.is_string() || ext_it == row.end() ||
        !ext_it->second.is_string() || origin_it == row.end() || !origin_it->second.is_string()) {
      return fail(AppError::other(std::string(kBadField)));
    }
    const auto id = id_it->second.get<std::string>();
    const auto store = QV_TRY(assets::new_store_path(target, data_folder, conn.clock(), id,
                                                     ext_it->second.get<std::string>()));
    const auto thumb = media::thumbnail_path_for_id(target.thumbnails_dir, id);
    const auto origin = origin_it->second.get<std::string>();
    if (!bare_name(origin)) return fail(AppError::other(std::string(kBadField)));
    // The origin is not copied; the row just points to the file inside the pack folder.
    origin_it->second = (pack_folder / origin).string();
    QV_TRY(copy_member(env, pack_folder, row, "store_path", store, created));
    QV_TRY(copy_member(env, pack_folder, row, "thumb_path", thumb, created));
  }
  for (auto table : kPackTableOrder) {
    auto found = pack.tables.find(std::string(table));
    if (found == pack.tables.end() || found->second.empty()) continue;
    if (table == "project_canvases") {
      const bool has_canvas = QV_TRY(conn.query_value<bool>(
          "SELECT EXISTS(SELECT 1 FROM project_canvases WHERE project_id=?1)", project_id));
      // The project's own canvas row stays, and with it the existing draft; the pack's other
      // tables are still inserted.
      if (has_canvas) continue;
    }
    if (table == "canvas_views") {
      // The old view goes only when the pack brings one, since empty tables were skipped above.
      QV_TRY(conn.execute("DELETE FROM canvas_views WHERE project_id=?1", project_id));
    }
    for (const auto& row : found->second) {
      QV_TRY(check_columns(conn, table, row));
      auto st = QV_TRY(prepared_insert(conn, table, row));
      int idx = 0;
      // SQL parameters count from 1, hence the increment before use.
      for (const auto& [column, value] : row) QV_TRY(bind_pack_value(st, ++idx, value));
      while (QV_TRY(st.step())) {
      }
    }
  }
  // Written in the same transaction as the rows, so the record that blocks a second import exists
  // only if the rows do.
  QV_TRY(
      conn.execute("INSERT INTO onboarding_imports(project_id,pack_version,imported_at) "
                   "VALUES (?1,?2,unixepoch())",
                   project_id, pack.version));
  return tx.commit();
}

}  // namespace

Result<Pack> read_onboarding_pack(const fs::path& folder, std::string_view expected_manifest) {
  const auto manifest = QV_TRY(files::read_file_bytes(folder / kOnboardingManifestName));
  // Compared before parsing, so only the expected text ever reaches parse_pack.
  if (manifest != expected_manifest) return fail(AppError::other(std::string(kVersionMismatch)));
  auto pack = QV_TRY(parse_pack(manifest));
  for (const auto& [name, digest] : pack.files) {
    if (!bare_name(name)) return fail(AppError::other(std::string(kDamaged) + name));
    const auto bytes = QV_TRY(files::read_file_bytes(folder / name));
    if (sha256_hex(bytes) != digest) return fail(AppError::other(std::string(kDamaged) + name));
  }
  return pack;
}

Result<void> release_onboarding_pack(files::FileEnv& env, const fs::path& source,
                                     const fs::path& destination,
                                     std::string_view expected_manifest) {
  const auto pack = QV_TRY(read_onboarding_pack(source, expected_manifest));
  // Any error here, a missing folder included, just means that a fresh copy is needed.
  if (read_onboarding_pack(destination, expected_manifest)) return {};
  const auto parent = destination.parent_path();
  // A bare "pack" has no parent path and "a/b/" has no file name; both are refused, as the steps
  // below need a parent to work in and a name to rename to.
  if (parent.empty() || !destination.has_filename()) {
    return fail(AppError::other("引导目录无效"));
  }
  QV_TRY(files::create_folders(env, parent));
  // A sibling of the destination, so the final rename stays within one folder and needs no
  // copying.
  const fs::path temp_path = parent / (".onboarding-" + ids::new_ulid());
  QV_TRY(files::create_new_folder(env, temp_path));
  TempFolder temp{temp_path};
  for (const auto& [name, digest] : pack.files) {
    QV_TRY(files::copy_file_no_replace(env, source / name, temp_path / name));
  }
  QV_TRY(files::copy_file_no_replace(env, source / kOnboardingManifestName,
                                     temp_path / kOnboardingManifestName));
  // Checks the copy itself before the existing destination is touched.
  QV_TRY(read_onboarding_pack(temp_path, expected_manifest));
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as present and is moved
  // aside.
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) {
    const fs::path backup = parent / ("初始引导-备份-" + ids::new_ulid());
    QV_TRY(files::rename_no_replace(env, destination, backup));
    // When the new copy cannot take the place, the old folder is moved back and the first error is
    // returned.
    if (auto moved = files::rename_no_replace(env, temp_path, destination); !moved) {
      (void)files::rename_no_replace(env, backup, destination);
      return moved;
    }
  } else {
    QV_TRY(files::rename_no_replace(env, temp_path, destination));
  }
  return {};
}

// Only whole strings match: with "a1" as a key, "a1" changes but "a1.png" does not. A replaced
// value is not looked up again.
void remap_pack_ids(Json& value, const IdMap& ids) {
  if (value.is_string()) {
    auto it = ids.find(value.get_ref<const std::string&>());
    if (it != ids.end()) value = it->second;
  } else if (value.is_array() || value.is_object()) {
    for (auto& child : value) remap_pack_ids(child, ids);
  }
}

Result<PackImportOutcome> import_onboarding_pack(const assets::LibraryPaths& target,
                                                 file_workspace::FileWorkspaceState* data_folder,
                                                 db::Database& db, const fs::path& pack_folder,
                                                 const std::string& project_id,
                                                 std::string_view expected_manifest) {
  auto pack = QV_TRY(read_onboarding_pack(pack_folder, expected_manifest));
  PackImportOutcome outcome;
  // Set before the replay check, so a repeated import reports the count too.
  outcome.asset_count = pack.tables.contains("assets") ? pack.tables["assets"].size() : 0;

  std::vector<fs::path> created;
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  const bool active = QV_TRY(conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1 AND archived_at IS NULL)", project_id));
  // An archived project is refused like a missing one.
  if (!active) return fail(AppError::other(std::string(kNoProject)));
  const bool done = QV_TRY(conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM onboarding_imports WHERE project_id=?1 AND pack_version=?2)",
      project_id, pack.version));
  if (done) return outcome;

  IdMap ids{{"pack:project", project_id}};
  // All new ids are made before any value is replaced, because a row may refer to an id in a table
  // visited later. If two rows carry the same id text, the later entry wins and both receive that
  // one new id.
  for (const auto& [table, rows] : pack.tables) {
    for (const auto& row : rows) {
      auto id = row.find("id");
      if (id != row.end() && id->second.is_string()) {
        ids[id->second.get<std::string>()] = ids::new_ulid(db.clock());
      }
    }
  }
  for (auto& [table, rows] : pack.tables) {
    for (auto& row : rows) {
      for (auto& [column, value] : row) {
        // These columns hold JSON as text, so ids inside them would never match as whole strings;
        // they are parsed, remapped and written back as text.
        if ((column == "payload_json" || column == "draft_json") && value.is_string()) {
          auto parsed = QV_TRY(json::parse_json_result(value.get_ref<const std::string&>()));
          remap_pack_ids(parsed, ids);
          auto text = json::write_compact(parsed);  // members by name: the in-memory order
          if (!text) return fail(app_error_from_json(text.error()));
          value = std::move(*text);
        } else {
          remap_pack_ids(value, ids);
        }
      }
    }
  }
  auto written =
      insert_onboarding_rows(target, data_folder, pack_folder, pack, created, project_id, conn, tx);
  if (!written) {
    std::error_code ec;
    // Rolling back the database would not remove copied files, so each recorded path is deleted;
    // errors are ignored to keep the original failure.
    for (const auto& path : created) fs::remove(path, ec);
    return fail(std::move(written).error());
  }
  outcome.imported = true;
  return outcome;
}

}  // namespace qv::core::onboarding
