// The history move: old-layout library files (the library's `images` folder) brought into the
// data folder, one file per asset, in the folder of the earliest project that holds it or in
// "全局素材". Planned, previewed with a token and scheduled here; the next start carries it out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_workspace/move_state.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::file_workspace {

struct LegacyPlanResult {
  std::filesystem::path root;  // the data-folder root, canonical
  Plan plan;
};

// Plans the move of every old-layout file below `legacy_folder`, hashing each. Reads files and
// the database on `conn` (whose lock the caller holds); writes nothing. One unusable file fails
// the whole plan with its message.
Result<LegacyPlanResult> plan_legacy_library_move(FileWorkspaceState& state, db::DbConn& conn,
                                                  const std::filesystem::path& legacy_folder);

// Lower-case hex SHA-256 of "[" + compact configuration + "," + compact plan + "]".
Result<std::string> legacy_plan_token(const FileWorkspaceConfig& config, const Plan& plan);

struct HistoryPreview {
  std::filesystem::path source;
  std::filesystem::path target;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t projects = 0;
  std::uint64_t global = 0;  // items of no project
  std::uint64_t shared = 0;  // items of two or more projects
  std::vector<Folder> folders;
  std::string token;
  std::vector<MissingFile> missing;
};

// Plans under the database lock, then builds the reply and its token.
Result<HistoryPreview> preview_legacy_library_move(FileWorkspaceState& state,
                                                   const std::filesystem::path& legacy_folder,
                                                   db::Database& db);

// Records the pending history move when the recomputed plan still has `token`; the move state
// lock, then the database lock, are held throughout. Every refusal leaves the state file, the
// configuration and the data folder as they were.
Result<void> schedule_legacy_library_move(FileWorkspaceState& state,
                                          const std::filesystem::path& legacy_folder,
                                          db::Database& db, std::string_view token,
                                          bool skip_missing);

}  // namespace qv::core::file_workspace
