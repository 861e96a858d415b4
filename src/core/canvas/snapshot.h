// The whole canvas of one project, read in one transaction: canvas row, threads, nodes (hidden
// ones too), groups, group members, edges and the saved view.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/canvas/records.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::canvas {

struct ProjectCanvasSnapshot {
  ProjectCanvas canvas;
  std::vector<CreativeThread> threads;
  std::vector<CanvasNode> nodes;
  std::vector<CanvasGroup> groups;
  std::vector<CanvasGroupItem> group_items;
  std::vector<CanvasEdge> edges;
  std::optional<CanvasView> view;
  // The assets of visible cards whose stored file is gone (sorted, each once); written after
  // "view" only when there is one, so a canvas with all its files reads as before.
  std::vector<std::string> missing_asset_ids;
  // Written by serialize_project_canvas_snapshot; declared for the pages' types.
  static constexpr auto json_record = json::record(
      {.name = "CanvasSnapshot"}, json::field("canvas", &ProjectCanvasSnapshot::canvas),
      json::field("threads", &ProjectCanvasSnapshot::threads),
      json::field("nodes", &ProjectCanvasSnapshot::nodes),
      json::field("groups", &ProjectCanvasSnapshot::groups),
      json::field("groupItems", &ProjectCanvasSnapshot::group_items),
      json::field("edges", &ProjectCanvasSnapshot::edges),
      json::field("view", &ProjectCanvasSnapshot::view),
      json::field("missingAssetIds", &ProjectCanvasSnapshot::missing_asset_ids,
                  json::kDefault | json::kOmitWhenEmpty));
};

// List readers on the caller's locked connection, in the snapshot's sort orders.
Result<std::vector<CreativeThread>> collect_thread_rows(db::DbConn& conn,
                                                        std::string_view project_id);
Result<std::vector<CanvasNode>> collect_node_rows(db::DbConn& conn, std::string_view project_id);
Result<std::vector<CanvasGroup>> collect_group_rows(db::DbConn& conn, std::string_view project_id);
Result<std::vector<CanvasGroupItem>> collect_group_item_rows(db::DbConn& conn,
                                                             std::string_view project_id);
Result<std::vector<CanvasEdge>> collect_edge_rows(db::DbConn& conn, std::string_view project_id);
// The saved view; `DbError::no_rows()` when the project has none.
Result<CanvasView> get_canvas_view(db::DbConn& conn, std::string_view project_id);

// Takes the database lock itself. NotFound "project canvas <id>" without a canvas row.
Result<ProjectCanvasSnapshot> read_project_canvas_snapshot(db::Database& db,
                                                           std::string_view project_id);

// {"canvas":..,"threads":[..],"nodes":[..],"groups":[..],"groupItems":[..],"edges":[..],
//  "view":..|null[,"missingAssetIds":[..]]}, compact.
std::string serialize_project_canvas_snapshot(const ProjectCanvasSnapshot& snapshot);

// The same text as serialize_project_canvas_snapshot(read_project_canvas_snapshot(...)), the
// same errors, but written row by row as the rows are read, into one buffer sized beforehand.
Result<std::string> write_project_canvas_snapshot(db::Database& db, std::string_view project_id);

}  // namespace qv::core::canvas
