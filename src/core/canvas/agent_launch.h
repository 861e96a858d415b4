// An Agent run started from a creative thread, drawn before the run exists: its prompt card with
// the status "creating", the card it continues, and one reference card per reference asset with
// its input edge. Every id is stable under the launch id, so drawing the same launch again
// updates what is there instead of adding copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/canvas/payloads.h"
#include "core/canvas/records.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::canvas {

// The launch record; the run keeps it in its snapshot under kAgentLaunchSnapshotKey so that a
// lost drawing can be made again.
struct ProjectAgentLaunchInput {
  std::string project_id;
  std::string thread_id;
  std::string launch_id;
  std::string prompt;
  std::string provider;
  std::optional<std::string> ratio;
  std::optional<VisualProfileRefV1> visual_profile;
  std::vector<std::string> reference_asset_ids;
  // Position i names the card the request paired with reference_asset_ids[i]; may be shorter.
  std::vector<std::optional<std::string>> reference_node_ids;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> parent_asset_id;
  using R = ProjectAgentLaunchInput;
  static constexpr auto json_record = json::record(
      {.name = "ProjectAgentLaunchInput"}, json::field("projectId", &R::project_id),
      json::field("threadId", &R::thread_id), json::field("launchId", &R::launch_id),
      json::field("prompt", &R::prompt), json::field("provider", &R::provider),
      json::field("ratio", &R::ratio), json::field("visualProfile", &R::visual_profile),
      json::field("referenceAssetIds", &R::reference_asset_ids),
      json::field("referenceNodeIds", &R::reference_node_ids, json::kDefault),
      json::field("parentNodeId", &R::parent_node_id),
      json::field("parentAssetId", &R::parent_asset_id));
};

inline constexpr std::string_view kAgentLaunchSnapshotKey = "_quorvelleProjectAgentLaunchV1";

struct AgentLaunchNodes {
  std::string prompt_node_id;
  std::vector<std::string> reference_node_ids;  // one per processed reference, input order
  std::optional<std::string> parent_node_id;
};

// Draws the launch in one transaction under one hold of the database lock; a failure leaves no
// trace.
Result<AgentLaunchNodes> create_agent_launch_nodes(db::Database& db,
                                                   const ProjectAgentLaunchInput& input);

// ---- pieces of the launch, run inside the caller's transaction -------------------------------

// Name and size of a library asset; a size that is null, negative or beyond 32 bits is absent.
Result<std::optional<AssetSnapshotV1>> find_asset_snapshot(db::DbConn& conn,
                                                           std::string_view asset_id);
// NotFound "asset <id>" for a missing snapshot.
Result<AssetSnapshotV1> require_asset_snapshot(std::optional<AssetSnapshotV1> snapshot,
                                               std::string_view asset_id);
Result<std::optional<std::string>> find_edge_source(db::DbConn& conn, std::string_view edge_id);
// NotFound "reference node <id>" when the read found nothing.
Result<CanvasNode> require_reference_node(Result<std::optional<CanvasNode>> node,
                                          std::string_view node_id);
// The reused card's id, else the stable id of a new reference card at position i.
std::string choose_agent_reference_id(const std::optional<std::string>& reused,
                                      std::string_view launch_id, std::size_t i);

// The height of a launch's reference card: 190 × h ÷ w (multiplied first) kept within 112..242,
// or 148.2 without a usable size, plus 30 for the caption.
double agent_reference_card_height(std::optional<std::uint32_t> width,
                                   std::optional<std::uint32_t> height);

}  // namespace qv::core::canvas
