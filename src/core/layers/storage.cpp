/*
 * Keeps each asset's layer workspace as a JSON file, with a database row pointing to it.
 * store_layer_workspace writes a file under a fresh name, has replace_layer_workspace_row swap the
 * row in one transaction, and then deletes the files that the swap reports as replaced.
 * load_layer_workspace goes the other way and checks the name, the size, the JSON and the layer
 * rules again before it returns anything.
 */
#include "core/layers/storage.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "core/assets/asset.h"
#include "core/layers/document.h"
#include "core/records/asset_lookups.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_parse.h"

namespace qv::core::layers {
namespace {

constexpr char kWorkspaceKind[] = "layer_workspace";

// `created_at` is stored in whole seconds; the fraction is dropped.
std::int64_t now_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

std::filesystem::path layers_dir(const std::filesystem::path& library_root) {
  return library_root / "layers";
}

bool is_stored_workspace_name(std::string_view payload) {
  return records::is_ulid_json_name(payload);
}

Result<void> store_layer_workspace(const std::filesystem::path& library_root, db::Database& db,
                                   std::string_view asset_id, const nlohmann::json& workspace) {
  auto asset = QV_TRY(assets::get_asset(db, asset_id));
  if (!asset) return fail(AppError::other("原素材已不存在"));
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8, which becomes an ordinary error here. The
    // text made here is both measured and written, so the limit applies to the exact bytes of the
    // file.
    text = workspace.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(app_error_from_json(e.what()));
  }
  if (text.size() > kMaxWorkspaceBytes) return fail(layer_data_invalid_error());
  QV_TRY(validate_layer_workspace(workspace));

  auto& env = db.file_env();
  const auto dir = layers_dir(library_root);
  QV_TRY(files::create_folders(env, dir));
  const std::string name = ids::new_ulid(db.clock()) + ".json";
  const auto path = dir / name;
  {
    auto fd = files::create_exclusive(env, path, 0644);
    if (!fd) return fail(std::move(fd).error());
    auto written = files::write_all(env, fd->get(), text);
    // Synced before the row is swapped, so that a committed row does not name a file whose bytes
    // could still be lost.
    if (written && env.fsync(fd->get()) != 0) written = fail(AppError::io_errno(errno));
    if (!written) {
      fd->reset();
      env.unlink(path.c_str());
      return fail(std::move(written).error());
    }
  }
  auto old = replace_layer_workspace_row(db, asset_id, name);
  // With the swap failed, the old row and its file still stand, and only the new file is in the
  // way.
  if (!old) {
    env.unlink(path.c_str());
    return fail(std::move(old).error());
  }
  for (const auto& payload : *old) {
    // A payload that is not one of our names is never a path we may touch.
    if (is_stored_workspace_name(payload) && payload != name) {
      env.unlink((dir / payload).c_str());
    }
  }
  return {};
}

Result<std::vector<std::string>> replace_layer_workspace_row(db::Database& db,
                                                             std::string_view asset_id,
                                                             std::string_view file_name) {
  auto conn = db.lock();
  // Immediate takes the write lock before the SELECT, so no other writer can slip in between
  // reading the old names and deleting their rows. Of two saves for one asset, the later one gets
  // the earlier one's file name back and removes that file.
  auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
  auto payloads = QV_TRY(tx.query_all(
      "SELECT payload FROM analyses WHERE asset_id=?1 AND kind='layer_workspace'",
      [](const db::Statement& s) { return s.get_text(0); }, asset_id));
  QV_TRY(tx.execute("DELETE FROM analyses WHERE asset_id=?1 AND kind='layer_workspace'", asset_id));
  QV_TRY(
      tx.execute("INSERT INTO analyses(id,asset_id,kind,payload,created_at) "
                 "VALUES(?1,?2,'layer_workspace',?3,?4)",
                 ids::new_ulid(conn.clock()), asset_id, file_name, now_seconds(conn.clock())));
  QV_TRY(tx.commit());
  return payloads;
}

Result<std::optional<nlohmann::json>> load_layer_workspace(
    const std::filesystem::path& library_root, db::Database& db, std::string_view asset_id) {
  auto rows = QV_TRY(records::list_asset_analyses(db, asset_id));
  const records::AnalysisRecord* row = nullptr;
  // The first row of the kind wins, in the order list_asset_analyses gives. `row` points into
  // `rows`, which must outlive it.
  for (const auto& r : rows) {
    if (r.kind == kWorkspaceKind) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) return std::nullopt;
  // Comes before the payload is joined to the folder, so a value such as "../x.json" never becomes
  // a path.
  if (!is_stored_workspace_name(row->payload)) return fail(layer_data_invalid_error());
  const auto path = layers_dir(library_root) / row->payload;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(AppError::io(ec));
  // Refuses an oversized file before it is read; the same limit is given to the read in case the
  // file grows in between.
  if (size > kMaxWorkspaceBytes) return fail(layer_data_invalid_error());
  auto text = QV_TRY(files::read_file_bytes(path, kMaxWorkspaceBytes));
  auto value = QV_TRY(json::parse_json_result(text));
  QV_TRY(validate_layer_workspace(value));
  // Wrapped explicitly so that a stored JSON null stays a present value, distinct from having no
  // workspace.
  return std::optional<nlohmann::json>(std::move(value));
}

Result<std::vector<std::string>> list_layer_workspace_asset_ids(db::Database& db) {
  auto conn = db.lock();
  return conn.query_all("SELECT DISTINCT asset_id FROM analyses WHERE kind='layer_workspace'",
                        [](const db::Statement& s) { return s.get_text(0); });
}

}  // namespace qv::core::layers
