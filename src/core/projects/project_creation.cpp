/*
 * Creates project rows together with their canvas and, for a picked folder, the assets found below
 * it, and later imports what such a folder has gained. prepare_user_project checks the folder and
 * fills a NewProject without touching the database. The create functions then write the row first,
 * because linking assets fails for a project that does not exist, and run the remaining steps
 * under undo_on_failure. Creation and refresh both reduce the ingested assets to distinct ids
 * before linking them.
 */
#include "core/projects/project_creation.h"

#include <fmt/format.h>

#include <system_error>
#include <unordered_set>

#include "core/assets/ingest.h"
#include "core/canvas/records.h"
#include "core/project_deletion/deletion_plan.h"
#include "db/row_read.h"
#include "support/ids.h"
#include "support/log.h"
#include "support/paths_text.h"
#include "support/unicode.h"

namespace qv::core::projects {
namespace fs = std::filesystem;

namespace {

auto lg() { return log::logger("core::projects::project_creation"); }

// Runs `steps` after the project row exists; when they fail the row goes again, so no half-made
// project stays in the list. The first error is the one reported.
template <class F>
auto undo_on_failure(db::Database& db, const std::string& project_id, F steps)
    -> decltype(steps()) {
  // The row was already written by a separate call, so undoing is a deletion afterwards and not a
  // rollback. When that deletion fails too, it is only logged and the row stays.
  auto result = steps();
  if (!result) {
    if (auto undone = project_deletion::discard_project(db, project_id); !undone) {
      lg()->warn("could not discard project {} after a failed creation: {}", project_id,
                 format_app_error(undone.error()));
    }
  }
  return result;
}

}  // namespace

std::string serialize_project_import_result(const ProjectImportResult& r) {
  std::string out = "{\"project\":";
  append_project_summary(out, r.project);
  out +=
      fmt::format(",\"imported_count\":{},\"member_count\":{}}}", r.imported_count, r.member_count);
  return out;
}

Result<NewProject> prepare_user_project(const Clock& clock, const fs::path& picked) {
  // A relative path would be taken from wherever the program happens to run.
  if (!picked.is_absolute()) return fail(AppError::other("workspace 必须是绝对路径"));
  std::error_code ec;
  // Resolves links and dot parts, so "/a/b/../c" and "/a/c" both become "/a/c" and end up with the
  // same workspace key. It also fails for a path that does not exist.
  const fs::path folder = fs::canonical(picked, ec);
  if (ec) return fail(AppError::io(ec));
  if (!fs::is_directory(folder, ec)) return fail(AppError::other("workspace 必须是文件夹"));
  // Empty for the root folder "/", which is therefore refused below.
  const std::string name = folder.filename().native();
  if (name.empty() || !text::is_valid_utf8(name) || text::is_blank(name)) {
    return fail(AppError::other("无法从所选文件夹取得项目名"));
  }
  NewProject p;
  p.id = ids::new_ulid(clock);
  p.name = name;
  p.workspace_path = text::path_text(folder);
  p.workspace_key = p.workspace_path;
  p.folder = folder;
  return p;
}

std::vector<assets::Asset> distinct_assets(std::vector<assets::Asset> assets) {
  std::unordered_set<std::string> seen;
  std::vector<assets::Asset> out;
  out.reserve(assets.size());
  for (auto& a : assets) {
    // The set keeps its own copy of the id, so moving the asset out afterwards is fine. Ids a, b,
    // a give a, b.
    if (seen.insert(a.id).second) out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<assets::Asset>> create_user_project(
    db::Database& db, const assets::LibraryPaths& paths,
    file_workspace::FileWorkspaceState* data_folder, const NewProject& p) {
  // Stays outside undo_on_failure: when the insert fails on a duplicate id, discarding by that id
  // would remove the project that was there before.
  QV_TRY(insert_project(db, p.id, p.name, p.workspace_path, p.workspace_key, "user"));
  return undo_on_failure(db, p.id, [&]() -> Result<std::vector<assets::Asset>> {
    QV_TRY(canvas::ensure_project_canvas(db, p.id));
    // This returns plain assets and not a Result, so only the canvas and link steps can report the
    // error that triggers the undo.
    auto assets = distinct_assets(assets::ingest_paths(paths, data_folder, db, p.folder));
    QV_TRY(link_assets_to_project(db, p.id, assets::collect_record_ids(assets)));
    return assets;
  });
}

Result<void> create_blank_project_rows(db::Database& db, const NewProject& p) {
  QV_TRY(insert_project(db, p.id, p.name, p.workspace_path, p.workspace_key, "blank"));
  return undo_on_failure(db, p.id, [&]() -> Result<void> {
    QV_TRY(canvas::ensure_project_canvas(db, p.id));
    return {};
  });
}

Result<RefreshOutcome> refresh_project_folder(db::Database& db, const assets::LibraryPaths& paths,
                                              file_workspace::FileWorkspaceState* data_folder,
                                              const std::string& project_id,
                                              const fs::path& folder) {
  std::unordered_set<std::string> known;
  {
    // The lock is held for this block only, because link_assets_to_project below takes it again.
    auto conn = db.lock();
    auto st = QV_TRY(conn.prepare_cached(
        "SELECT origin_path FROM assets WHERE origin_path IS NOT NULL AND id NOT IN (SELECT "
        "asset_id FROM external_assets)"));
    while (QV_TRY(st.step())) known.insert(QV_TRY(db::read_text(st, 0)));
  }
  std::vector<fs::path> fresh;
  for (auto& file : assets::collect_library_import_files(paths, folder)) {
    // An asset that was merely unlinked from the project still has its origin path here, so a
    // refresh does not bring it back.
    if (!known.contains(text::path_text(file))) fresh.push_back(std::move(file));
  }
  auto results = assets::ingest_files(paths, data_folder, db, fresh);
  std::vector<assets::Asset> imported;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    // Relies on results[i] belonging to fresh[i], so `fresh` must not be reordered or filtered
    // after the ingest call.
    if (!results[i]) {
      lg()->warn("refresh ingest failed for {}: {}", text::path_text(fresh[i]),
                 format_app_error(results[i].error()));
      continue;
    }
    imported.push_back(std::move(*results[i]));
  }
  RefreshOutcome out;
  out.assets = distinct_assets(std::move(imported));
  // With nothing imported the link call is skipped, so added_count stays 0 and a missing project
  // is not reported.
  if (!out.assets.empty()) {
    // Counts new memberships, so it can be lower than the number of assets when one of them was
    // already a member.
    out.added_count =
        QV_TRY(link_assets_to_project(db, project_id, assets::collect_record_ids(out.assets)));
  }
  return out;
}

}  // namespace qv::core::projects
