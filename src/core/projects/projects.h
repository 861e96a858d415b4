// Project rows, their asset memberships and the project summary record, with the small project
// operations many areas call. Every database operation here takes the database lock itself, so
// none may be called while the caller already holds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/library_paths.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::projects {

// One project with the number of its members that are visible in the library.
struct ProjectSummary {
  std::string id;
  std::string name;
  std::string workspace_path;
  std::int64_t created_at = 0;
  std::int64_t asset_count = 0;
  std::string kind;          // 'user', 'blank' or 'builtin', kept as stored
  std::string title_source;  // 'default', 'first_prompt' or 'manual', kept as stored
  std::int64_t updated_at = 0;
  std::int64_t last_opened_at = 0;
  std::optional<std::int64_t> archived_at;
};

// The columns and the visible-member count of project summaries; the project list appends its
// own WHERE/GROUP BY/ORDER BY. The row is mapped by column name. Members are counted unless they
// are among the hidden assets: with "IN (the visible ones)" SQLite walks that whole list once per
// project (500 projects over 100k assets took 20 s); every member row names an existing asset.
inline constexpr std::string_view kProjectSummarySelect =
    "SELECT p.id, p.name, p.workspace_path, p.created_at, p.kind, p.title_source, p.updated_at, "
    "p.last_opened_at, p.archived_at, COUNT(pa.asset_id) AS asset_count FROM projects p LEFT JOIN "
    "project_assets pa ON pa.project_id = p.id AND pa.asset_id NOT IN (SELECT id FROM assets "
    "WHERE library_hidden<>0 AND id IS NOT NULL)";

Result<ProjectSummary> map_project_summary_row(const db::Statement& row);

// Creates the project row: title_source 'manual', created/updated/last-opened all now. No canvas
// row (see ensure_project_canvas), no event. A duplicate id or workspace key is a Db error.
Result<void> insert_project(db::Database& db, std::string_view id, std::string_view name,
                            std::string_view workspace_path, std::string_view workspace_key,
                            std::string_view kind);

// One project's summary, archived or not; nothing when there is no such project.
Result<std::optional<ProjectSummary>> get_project_summary(db::Database& db,
                                                          std::string_view project_id);

// {"id","name","workspace_path","created_at","asset_count","kind","title_source","updated_at",
//  "last_opened_at","archived_at"}, compact, in that order.
std::string serialize_project_summary(const ProjectSummary& summary);
void append_project_summary(std::string& out, const ProjectSummary& summary);

// Every project that is not archived, most recently opened first (then newer created_at, then
// the id that sorts later). One read under the lock.
Result<std::vector<ProjectSummary>> list_projects(db::Database& db);
// The list as a JSON array of summaries.
std::string serialize_project_summaries(const std::vector<ProjectSummary>& summaries);

// The title the user typed, stored trimmed with title_source 'manual'. False when no project has
// the id. A blank title is the canvas error "project title must not be empty".
Result<bool> rename_project(db::Database& db, std::string_view project_id, std::string_view title,
                            std::int64_t now);
// The title taken from the canvas's first prompt; written only while the title is still the
// default one, so a user's own title is never overwritten. Same checks as rename_project.
Result<bool> title_project_from_first_prompt(db::Database& db, std::string_view project_id,
                                             std::string_view title, std::int64_t now);

// Adds the assets to the project in one transaction and returns how many memberships are new.
// External references among them become library members and visible. All or nothing: an
// unknown asset id fails the whole call. NotFound "project <id>" for a missing project.
Result<std::uint64_t> link_assets_to_project(db::Database& db, std::string_view project_id,
                                             const std::vector<std::string>& asset_ids);
// The same on a connection the caller holds; inside its transaction, as a savepoint of it.
Result<std::uint64_t> link_assets_to_project(db::DbConn& conn, std::string_view project_id,
                                             const std::vector<std::string>& asset_ids);

// Takes the assets out of the project in one transaction and returns how many memberships went.
// Only the membership rows change: the project is not checked, the assets, their flags and their
// canvas cards stay.
Result<std::uint64_t> unlink_assets_from_project(db::Database& db, std::string_view project_id,
                                                 const std::vector<std::string>& asset_ids);

// The paths an import for `project_id` should use: a copy of `paths` whose destination folder
// is the project's folder in the data folder. Without a project id or without a data folder
// (`data_folder` null) the copy comes back unchanged. Other "目标项目已不存在" for a missing
// project.
Result<assets::LibraryPaths> resolve_target_project(const assets::LibraryPaths& paths,
                                                    file_workspace::FileWorkspaceState* data_folder,
                                                    db::Database& db,
                                                    const std::optional<std::string>& project_id);

// The project the user has open, in memory only; absent at every start.
class ActiveProjectState {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return id_;
  }
  // Swaps in a new value and returns the old one.
  std::optional<std::string> replace(std::optional<std::string> id) {
    std::lock_guard lock(mu_);
    std::swap(id_, id);
    return id;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> id_;
};

std::optional<std::string> get_active_project_id(const ActiveProjectState& state);
void set_active_project_id(ActiveProjectState& state, std::optional<std::string> project_id);

// True only when a path is given and its metadata can be read (links followed).
bool optional_path_exists(const std::optional<std::filesystem::path>& path);

// Moves a file to a destination that must not exist: "destination exists: <path>" when it does.
// Never replaces a file, even one that appears between the check and the move. Across file
// systems it copies and removes the source; when that removal fails the copy is removed again
// and only the source remains (rename_or_copy_file).
Result<void> move_file_no_overwrite(files::FileEnv& env, const std::filesystem::path& source,
                                    const std::filesystem::path& destination);

}  // namespace qv::core::projects
