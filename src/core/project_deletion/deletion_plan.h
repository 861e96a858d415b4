// What a project deletion may remove: the unfinished-work guard, the impact analysis that sorts
// every asset tied to a project into exclusive, kept-because-shared and kept-because-unsafe, and
// the small deletion that undoes a failed project creation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/assets/library_paths.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::project_deletion {

struct UnfinishedWork {
  std::int64_t generation = 0;
  std::int64_t agent = 0;
};

struct ProjectDeletionPlan {
  std::string confirmation;  // 64 lower-case hex digits
  std::uint64_t exclusive_asset_count = 0;
  std::uint64_t exclusive_file_count = 0;
  std::uint64_t preserved_shared_count = 0;
  std::uint64_t preserved_unsafe_count = 0;
  std::vector<std::string> exclusive_asset_ids;     // ascending
  std::set<std::filesystem::path> exclusive_files;  // canonical, component order
};

struct ProjectDeletionOutcome {
  std::vector<std::string> cleanup_pending;
  std::vector<std::string> failed_moves;
  std::uint64_t removed_members = 0;
  std::uint64_t deleted_assets = 0;
  std::uint64_t preserved_shared = 0;
  std::uint64_t moved_assets = 0;
};

// The reply of the deletion command: keys cleanup_pending, removed_members, deleted_assets,
// preserved_shared, moved_assets, failed_moves.
nlohmann::ordered_json serialize_project_deletion_outcome(const ProjectDeletionOutcome& outcome);
// The impact command's view of a plan: the four counts and the confirmation.
nlohmann::ordered_json serialize_project_deletion_impact(const ProjectDeletionPlan& plan);

// Queued/running generation tasks and running workflow runs; unfinished cloud Agent runs
// (accepted results not yet ingested included) and local Agent runs. Caller holds the lock.
Result<UnfinishedWork> count_unfinished_project_work(db::DbConn& conn,
                                                     const std::string& project_id);
// Refuses with "项目仍有未完成任务（生成 N，Agent M），请等待任务终态且已接受结果完成入库后再删除".
Result<void> ensure_no_unfinished_project_work(db::DbConn& conn, const std::string& project_id);

// Reads only; the caller holds the lock for the whole run so that every query sees one state.
// A missing project is the database's no-row error. The confirmation binds ids, files, counts and
// the size and modification time of every exclusive file.
Result<ProjectDeletionPlan> analyze_project_deletion(
    db::DbConn& conn, const assets::LibraryPaths& paths,
    file_workspace::FileWorkspaceState* data_folder, const std::string& project_id);

// What the deletion preview shows: the plan's counts and confirmation beside the project's rows
// and its unfinished work.
struct ProjectDeleteImpact {
  ProjectDeletionPlan physical;
  std::int64_t project_asset_count = 0;
  std::int64_t thread_count = 0;
  std::int64_t node_count = 0;
  std::int64_t running_generation_count = 0;
  std::int64_t running_agent_count = 0;
};

// Reads only: NotFound "project <id>" for a missing project, then the counts under one lock hold
// and the plan under a second (the deletion re-plans and relies on the confirmation). The plan's
// lists are dropped.
Result<ProjectDeleteImpact> read_project_delete_impact(
    db::Database& db, const assets::LibraryPaths& paths,
    file_workspace::FileWorkspaceState* data_folder, const std::string& project_id);
// {"physical":{...},"project_asset_count","thread_count","node_count",
//  "running_generation_count","running_agent_count"}.
nlohmann::ordered_json serialize_project_delete_impact(const ProjectDeleteImpact& impact);

// Deletes a project row created moments before (its assets and files stay). Takes the lock.
Result<ProjectDeletionOutcome> discard_project(db::Database& db, const std::string& project_id);

}  // namespace qv::core::project_deletion
