// The start-up executor of scheduled moves: it finishes whichever move the state file holds in
// "pending" or "copying", a data-folder move or a history move, before any window opens.
#pragma once

#include "core/file_workspace/move_copy.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::file_workspace {

// Carries out the pending move, commits it in one transaction with its commit row, and switches
// the configuration. A refused or broken attempt is recorded as "failed" with its text and is
// not an error. Start-up fails only when the state file cannot be read, the commit check's query
// fails, the finished move cannot switch the configuration or write "completed", or a failure
// cannot be recorded. Runs before any command, so it takes no move state lock. A data-folder
// move reports its copy to `progress` (on the calling thread) as it goes. What a stopped earlier
// attempt left half written in the target (its temporaries) is removed before the copy resumes.
Result<void> complete_pending_file_workspace_move(FileWorkspaceState& state, db::Database& db,
                                                  const MoveProgress& progress = {});

}  // namespace qv::core::file_workspace
