/*
 * Moves files that other projects still need out of the folder of the project being deleted. It
 * selects assets by where their file lies, copies each one with another user to that project's
 * folder, then moves the side records, checks the sources again and rewrites the stored paths. All
 * database work uses the caller's transaction, and the sources are only listed for removal, not
 * deleted here.
 */
#include "core/project_deletion/project_transfer.h"

#include <system_error>

#include "core/file_workspace/moves.h"
#include "core/file_workspace/project_folders.h"
#include "core/file_workspace/state.h"

namespace qv::core::project_deletion {
namespace fs = std::filesystem;
namespace fw = file_workspace;

Result<TransferResult> transfer_shared_files(db::Tx& tx,
                                             file_workspace::FileWorkspaceState* data_folder,
                                             const std::string& project_id) {
  TransferResult result;
  if (!data_folder) return result;
  const auto config = fw::file_workspace_config_snapshot(*data_folder);
  const auto recorded = config.projects.find(project_id);
  if (recorded == config.projects.end()) return result;
  const fs::path project_folder = recorded->second;

  auto& conn = tx.conn();
  const auto rows = QV_TRY(conn.query_all(
      "SELECT id,store_path FROM assets WHERE store_path IS NOT NULL AND id NOT IN (SELECT "
      "asset_id FROM external_assets) ORDER BY id",
      [](const db::Statement& s) {
        return std::pair{s.get_text(0), s.get_text(1)};
      }));

  std::vector<std::pair<std::string, std::string>> inside;
  for (const auto& row : rows) {
    // Location decides, not membership: a file in this folder is considered even if its asset does
    // not belong to the project.
    if (fw::path_within_folder(fs::path(row.second), project_folder)) inside.push_back(row);
  }
  const auto users_of = QV_TRY(fw::projects_of_assets(conn, inside));
  const fw::PathOwners owners = QV_TRY(fw::PathOwners::read(conn));

  std::vector<fw::Item> items;
  for (const auto& [asset_id, stored] : inside) {
    const fs::path source(stored);
    const fw::ProjectRefs& users = users_of.at(asset_id);
    // Points into `users_of`, which is not modified after this, so the pointer stays valid for the
    // whole pass.
    const std::pair<std::string, std::string>* target_project = nullptr;
    for (const auto& p : users) {
      if (p.first != project_id) {
        target_project = &p;
        break;
      }
    }
    // No other project uses the asset, so its file is neither copied nor listed; what happens to
    // it is up to the deletion plan.
    if (target_project == nullptr) continue;
    QV_TRY(fw::check_no_busy_work(conn));
    QV_TRY(fw::check_move_path(source));
    const fs::path target_folder = QV_TRY(fw::ensure_project_workspace_folder(
        *data_folder, target_project->first, target_project->second));
    const std::string name = QV_TRY(fw::asset_file_name(asset_id, source));

    fw::Item item;
    item.id = asset_id;
    item.source = source;
    item.target = target_folder / name;
    // Taken before the copy, so that the check after the loop can show whether the source changed
    // meanwhile.
    item.hash = QV_TRY(fw::fingerprint_file(source));
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    if (ec) return fail(AppError::io(ec));
    item.bytes = size;
    item.projects = {target_project->first};
    QV_TRY(fw::move_legacy_file(owners, target_folder, item));

    // For asset `a1` stored as `/p/x.png` this is `/p/.quorvelle/a1.json`. It is listed along with
    // the source, or it would stay behind in the emptied folder.
    const fs::path side_record = source.parent_path() / ".quorvelle" / (asset_id + ".json");
    if (fs::exists(side_record, ec)) {
      QV_TRY(fw::check_move_path(side_record));
      result.delete_list.push_back(side_record);
    }
    result.delete_list.push_back(source);
    items.push_back(std::move(item));
  }

  QV_TRY(fw::move_side_record(conn, std::nullopt, items));
  // Runs after all copies and before the database points at them: a source edited meanwhile would
  // have a stale copy, and deleting it would lose the edit.
  for (const auto& item : items) {
    if (QV_TRY(fw::fingerprint_file(item.source)) != item.hash) {
      return fail(other_error("转存期间源文件发生变化，项目尚未删除"));
    }
  }
  QV_TRY(fw::rewrite_stored_paths(conn, items));
  result.moved_assets = items.size();
  return result;
}

}  // namespace qv::core::project_deletion
