/*
 * Builds a plan for moving old-layout library files, turns it into a preview and records it as
 * pending work. Preview and schedule both run plan_legacy_library_move, which settles the root,
 * filters the asset rows, groups the files by project and fingerprints each one. The token ties
 * the two runs together: schedule plans afresh and goes on only when its own token equals the one
 * passed in. Planning uses a connection the caller has already locked, and schedule takes the move
 * state lock before that one. On success schedule has written a pending status, and the media
 * files are still in their old places.
 */
#include "core/file_workspace/legacy_move.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "core/file_workspace/data_folder_move.h"
#include "core/file_workspace/moves.h"
#include "core/file_workspace/project_folders.h"
#include "core/file_workspace/restore_record.h"
#include "support/files.h"
#include "support/ids.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;

namespace {

Result<fs::path> canonical_io(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return fail(AppError::io(ec));
  return c;
}

// The data-folder root as the move will use it: canonical when it exists, else the default
// root's name under its canonical parent.
Result<fs::path> planned_root(FileWorkspaceState& state, const FileWorkspaceConfig& config) {
  fs::path root = current_file_root(state);
  QV_TRY(check_move_path(root));
  std::error_code ec;
  if (fs::is_directory(root, ec)) return canonical_io(root);
  // A root named in the configuration must exist; only the default root may be absent and still be
  // planned for.
  if (config.root) return fail(other_error("资料目录不可用，请先连接原磁盘"));
  const fs::path parent = root.parent_path();
  if (parent.empty() || parent == root || !root.has_filename()) {
    return fail(other_error("资料目录无效"));
  }
  // canonical fails on a path that does not exist, so the parent is resolved and the last name put
  // back: with /a/link pointing to /mnt/d, /a/link/Lib becomes /mnt/d/Lib.
  return QV_TRY(canonical_io(parent)) / root.filename();
}

Result<void> probe_data_folder(files::FileEnv& env, const fs::path& root) {
  struct stat st {};
  // The root may not exist yet, in which case its parent is the folder that has to accept writes.
  const fs::path folder = ::stat(root.c_str(), &st) == 0 ? root : root.parent_path();
  const fs::path probe = folder / (".quorvelle-write-" + ids::new_uuid_v4());
  auto fd = files::create_exclusive(env, probe);
  if (!fd) {
    const auto* io = fd.error().io_error();
    return fail(other_error("资料目录不可写，请先选择可写位置：" +
                            (io ? io->display() : format_app_error(fd.error()))));
  }
  // Flushing makes the disk report a write error now, before a move is recorded.
  if (env.fsync(fd->get()) != 0) return fail(AppError::io_errno(errno));
  fd->reset();
  if (env.unlink(probe.c_str()) != 0) return fail(AppError::io_errno(errno));
  return {};
}

}  // namespace

Result<LegacyPlanResult> plan_legacy_library_move(FileWorkspaceState& state, db::DbConn& conn,
                                                  const fs::path& legacy_folder) {
  QV_TRY(check_move_path(legacy_folder));
  struct stat st {};
  if (::stat(legacy_folder.c_str(), &st) != 0) {
    return fail(
        other_error(std::string("历史素材目录不可访问，请先连接原磁盘：") + std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(other_error("历史素材目录不可用"));

  const FileWorkspaceConfig config = file_workspace_config_snapshot(state);
  const fs::path root = QV_TRY(planned_root(state, config));
  // Asked both ways round, because either folder could lie inside the other.
  if (same_path_key(root, legacy_folder) || same_path_key(legacy_folder, root)) {
    return fail(other_error("历史素材与资料目录不能重叠"));
  }

  // The fixed order by id matters beyond display: items enter the plan in this order and the token
  // is computed from the plan's text.
  const auto rows = QV_TRY(conn.query_all(
      "SELECT id,store_path FROM assets WHERE store_path IS NOT NULL AND id NOT IN (SELECT "
      "asset_id FROM external_assets) ORDER BY id",
      [](const db::Statement& s) {
        return std::pair{s.get_text(0), s.get_text(1)};
      }));

  std::vector<std::pair<std::string, std::string>> inside;
  for (const auto& row : rows) {
    if (same_path_key(fs::path(row.second), legacy_folder)) inside.push_back(row);
  }
  const auto users = QV_TRY(projects_of_assets(conn, inside));
  const PathOwners owners = QV_TRY(PathOwners::read(conn));

  LegacyPlanResult out;
  out.root = root;
  std::map<std::string, Folder> folders;  // by project id: ascending byte order
  for (const auto& [id, stored] : inside) {
    const fs::path source(stored);
    QV_TRY(check_move_path(source));
    struct stat fst {};
    if (::stat(source.c_str(), &fst) != 0) {
      // Only a file that is not there counts as missing and lets planning go on; another error,
      // such as a denied permission, ends the plan.
      if (errno == ENOENT || errno == ENOTDIR) {
        out.plan.missing.push_back(MissingFile{id, source});
        continue;
      }
      return fail(
          other_error("无法读取历史素材 " + stored + "：" + std::string(std::strerror(errno))));
    }
    // stat follows links, so a link to a regular file would pass the folder test and needs its own
    // check.
    if (S_ISDIR(fst.st_mode) || files::is_symlink_no_follow(source)) {
      return fail(other_error("历史素材路径不是文件：" + stored));
    }
    const ProjectRefs& projects = users.at(id);
    for (const auto& [project_id, name] : projects) {
      if (folders.contains(project_id)) continue;
      fs::path folder;
      // A folder already recorded for the project wins over one derived from its name.
      if (auto recorded = config.projects.find(project_id); recorded != config.projects.end()) {
        folder = recorded->second;
      } else {
        folder = QV_TRY(project_folder_path(root, project_id, name));
      }
      if (!same_path_key(folder, root)) {
        return fail(other_error("项目“" + name +
                                "”有独立资料目录，请先统一到当前 QuorvelleLibrary 后迁移历史素材"));
      }
      QV_TRY(check_move_path(folder));
      folders.emplace(project_id, Folder{project_id, name, folder, 0});
    }
    fs::path folder;
    if (projects.empty()) {
      folder = root / "全局素材";
    } else {
      // A file is counted once, under its first project: one shared by A and B adds 1 to A and 0
      // to B, though B's folder is still planned. The folder counts plus the files of no project
      // therefore add up to the number of items.
      Folder& first = folders.at(projects.front().first);
      ++first.files;
      folder = first.path;
    }
    const std::string name = QV_TRY(asset_file_name(id, source));
    Item item;
    item.id = id;
    item.source = source;
    item.target = folder / name;
    item.hash = QV_TRY(fingerprint_file(source));
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    if (ec) return fail(AppError::io(ec));
    item.bytes = size;
    for (const auto& p : projects) item.projects.push_back(p.first);
    // The item joins the plan only after this call has accepted it; an error here ends the whole
    // plan.
    QV_TRY(move_legacy_file(owners, root, item));
    out.plan.items.push_back(std::move(item));
  }
  // A project whose files are all missing has no folder here, since the loop skips those files
  // before it reaches their projects.
  for (auto& [id, folder] : folders) out.plan.folders.push_back(std::move(folder));
  return out;
}

Result<std::string> legacy_plan_token(const FileWorkspaceConfig& config, const Plan& plan) {
  return sha256_hex("[" + QV_TRY(write_config_compact(config)) + "," +
                    QV_TRY(write_move_plan(plan)) + "]");
}

Result<HistoryPreview> preview_legacy_library_move(FileWorkspaceState& state,
                                                   const fs::path& legacy_folder,
                                                   db::Database& db) {
  LegacyPlanResult planned;
  {
    auto conn = db.lock();
    planned = QV_TRY(plan_legacy_library_move(state, conn, legacy_folder));
  }
  HistoryPreview preview;
  preview.source = legacy_folder;
  preview.target = planned.root;
  for (const auto& item : planned.plan.items) {
    ++preview.files;
    preview.bytes += item.bytes;
    if (item.projects.empty()) ++preview.global;
    // An item of exactly one project adds to neither count: items with 0, 1 and 3 projects give
    // files 3, global 1, shared 1.
    if (item.projects.size() >= 2) ++preview.shared;
  }
  preview.projects = planned.plan.folders.size();
  preview.folders = planned.plan.folders;
  preview.missing = planned.plan.missing;
  preview.token = QV_TRY(legacy_plan_token(file_workspace_config_snapshot(state), planned.plan));
  return preview;
}

Result<void> schedule_legacy_library_move(FileWorkspaceState& state, const fs::path& legacy_folder,
                                          db::Database& db, std::string_view token,
                                          bool skip_missing) {
  // Held from the status check to the status write, so two calls cannot both find nothing pending
  // and both record a move.
  std::lock_guard lock(move_state_lock());
  QV_TRY(refuse_while_move_pending(QV_TRY(read_move_status(state.config_file()))));
  auto conn = db.lock();
  QV_TRY(check_no_busy_work(conn));
  LegacyPlanResult planned = QV_TRY(plan_legacy_library_move(state, conn, legacy_folder));
  const FileWorkspaceConfig config = file_workspace_config_snapshot(state);
  // Missing files are not items, so a plan made up of them alone is refused even with
  // skip_missing.
  if (planned.plan.items.empty()) return fail(other_error("没有需要迁移的历史素材"));
  if (QV_TRY(legacy_plan_token(config, planned.plan)) != token) {
    return fail(other_error("素材、项目归属或文件已变化，请重新预览"));
  }
  // Checked after the token, so skip_missing applies to the same missing list that the token was
  // made for.
  if (!planned.plan.missing.empty() && !skip_missing) {
    return fail(other_error("存在缺失文件，请在预览中确认跳过后再迁移"));
  }
  QV_TRY(probe_data_folder(state.file_env(), planned.root));

  MoveStatus status;
  status.id = ids::new_uuid_v4();
  status.state = "pending";
  status.source = legacy_folder;
  status.target = planned.root;
  status.old_config = config;
  // Starts from the current configuration, so projects outside the plan keep their recorded
  // folders.
  status.next_config = config;
  status.next_config.root = planned.root;
  for (const auto& f : planned.plan.folders) status.next_config.projects[f.id] = f.path;
  status.create_only = false;
  // Moving the plan out comes last, after the loop above has read its folders.
  status.history = std::move(planned.plan);
  return write_move_status(state.file_env(), move_state_path(state.config_file()), status);
}

}  // namespace qv::core::file_workspace
