// Turning a project that so far lived only in the page into stored records in one step: its
// folder in the data folder, then the project row, canvas row, initial threads, nodes and view
// in one transaction. A repeat with the same content changes nothing but the view.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/canvas/inputs.h"
#include "core/canvas/records.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::canvas {

struct CanvasMaterialization {
  ProjectCanvasMaterializeInput value;
  std::vector<NewCreativeThread> threads;
  std::vector<NewCanvasNode> nodes;
  std::optional<CanvasViewInput> view;
};

// The folder step runs first (and may leave a created folder behind when a later check fails);
// then the checks that need no database, then everything else under the lock. Returns the
// project's canvas row as stored afterwards.
Result<ProjectCanvas> materialize_project_canvas(db::Database& db,
                                                 file_workspace::FileWorkspaceState& workspace,
                                                 const CanvasMaterialization& m, std::int64_t now);

// The same records for a project that has no folder (a system project made by a tool working
// on a library file alone): the input's workspace path is stored as it is. Project id, name and
// workspace path must not be blank, in that order.
Result<ProjectCanvas> materialize_project_canvas(db::Database& db, const CanvasMaterialization& m,
                                                 std::int64_t now);

}  // namespace qv::core::canvas
