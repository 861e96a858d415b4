/*
 * Draws an Agent launch on the project canvas inside one transaction: the prompt card first, then
 * the edge from its parent, then a card and an input edge for each reference that is not skipped.
 * Card and edge ids are derived from the launch id and the reference's position, which lets a
 * second draw find the first one's work. Existing reference cards are reused where possible, and
 * the ids of newly made ones are collected on the way. The layout steps run last, on those
 * collected ids, because they need the finished set.
 */
#include "core/canvas/agent_launch.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/canvas/card_layout.h"
#include "core/canvas/generation_placement.h"
#include "core/canvas/inputs.h"
#include "core/canvas/nodes.h"
#include "core/canvas/projection.h"

namespace qv::core::canvas {
namespace {

constexpr double kPromptWidth = 260;
constexpr double kPromptHeight = 148;
// The same 190 is the factor in agent_reference_card_height; change both together, or the picture
// area no longer fits the card's width.
constexpr double kReferenceWidth = 190;

// 4294967295 still passes, while -1 and 4294967296 become absent instead of wrapping in the cast.
std::optional<std::uint32_t> u32_or_none(std::optional<std::int64_t> v) {
  if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The ids must come out the same on every draw of a launch. Changing the fixed "0" or the argument
// order would make a redraw of an older launch add new cards and edges beside the old ones.
std::string launch_id_of(std::string_view prefix, const ProjectAgentLaunchInput& in,
                         std::string_view last) {
  return stable_projection_id(prefix, in.launch_id, "0", last);
}

// Built from the launch and the position alone, not from the asset, so find_reference_card can
// look the edge up before it knows which card was used.
std::string input_edge_id(const ProjectAgentLaunchInput& in, std::size_t i) {
  return launch_id_of("agent-edge", in, "input-" + format_reference_index(i));
}

// Starts to the right of everything in the extent and one layer above it; the reference cards take
// the layers from top_z + 2 upwards.
NewCanvasNode prompt_card(const ProjectAgentLaunchInput& in, const std::string& id,
                          const CanvasExtent& extent) {
  PromptNodePayloadV1 payload;
  payload.text = in.prompt;
  payload.provider = in.provider;
  payload.turn_key = in.launch_id;
  payload.ratio = in.ratio;
  payload.visual_profile = in.visual_profile;
  payload.status = "creating";
  NewCanvasNode n;
  n.id = id;
  n.project_id = in.project_id;
  n.thread_id = in.thread_id;
  n.kind = CanvasNodeKind::kPrompt;
  n.payload_json = serialize_prompt_node_payload(payload);
  n.x = extent.right + kDefaultPromptGap;
  n.y = kDefaultPromptY;
  n.width = kPromptWidth;
  n.height = kPromptHeight;
  n.z_index = extent.top_z + 1;
  return n;
}

NewCanvasNode reference_card(const ProjectAgentLaunchInput& in, const std::string& id,
                             std::size_t i, const std::string& asset_id,
                             const AssetSnapshotV1& snapshot, const CanvasExtent& extent) {
  AssetNodePayloadV1 payload;
  payload.snapshot = snapshot;
  // The launch has no run yet, so only the launch id is filled in.
  payload.execution = AssetExecutionRefV1{std::nullopt, std::nullopt, in.launch_id, std::nullopt};
  NewCanvasNode n;
  n.id = id;
  n.project_id = in.project_id;
  n.thread_id = in.thread_id;
  n.kind = CanvasNodeKind::kAsset;
  n.asset_id = asset_id;
  n.role = CanvasNodeRole::kReference;
  n.payload_json = serialize_asset_node_payload(payload);
  // Provisional: the layout step moves every new reference card before the commit.
  n.x = std::max(extent.right + kDefaultPromptGap - 230, 24.0);
  // Cards start 340 units apart: position 2 begins 680 below the default height.
  n.y = kDefaultPromptY + 340 * static_cast<double>(i);
  n.width = kReferenceWidth;
  n.height = agent_reference_card_height(snapshot.width, snapshot.height);
  n.z_index = extent.top_z + 2 + static_cast<std::int64_t>(i);
  return n;
}

// A named parent node takes precedence, and a parent asset given with it must match that node.
// With an asset alone, the thread must have a node to continue from, or the launch fails. With
// neither, the result is empty and no continuation edge is drawn.
Result<std::optional<std::string>> resolve_parent(db::DbConn& conn,
                                                  const ProjectAgentLaunchInput& in) {
  if (in.parent_node_id) {
    auto parent = QV_TRY(check_parent_node(conn, in.project_id, in.thread_id, *in.parent_node_id));
    if (in.parent_asset_id && parent.asset_id != in.parent_asset_id) {
      return fail(canvas_error("parent node " + *in.parent_node_id +
                               " does not match parent asset " + *in.parent_asset_id));
    }
    return parent.id;
  }
  if (!in.parent_asset_id) return std::nullopt;
  auto found =
      QV_TRY(find_continuation_node(conn, in.project_id, in.thread_id, *in.parent_asset_id));
  if (!found) return fail(canvas_error("agent parent asset is not an output of this thread"));
  return found;
}

// The card that a request named for a reference: a visible reference card of this asset in the
// project.
Result<std::string> check_named_reference(db::DbConn& conn, const ProjectAgentLaunchInput& in,
                                          const std::string& node_id, const std::string& asset_id) {
  // A card that does not exist gives NotFound, while one that exists but does not fit gives the
  // canvas error below. The thread is not compared, so a card from another thread of the same
  // project is accepted.
  auto node = QV_TRY(require_reference_node(get_canvas_node(conn, node_id), node_id));
  const bool usable = node.project_id == in.project_id && !node.hidden_at &&
                      node.kind == CanvasNodeKind::kAsset &&
                      node.role == CanvasNodeRole::kReference && node.asset_id == asset_id;
  if (!usable) return fail(canvas_error("invalid Agent canvas reference node"));
  return node.id;
}

// Steps that find an existing card for reference i: the source of its input edge, the card the
// request named, then the oldest visible reference card of the asset.
Result<std::optional<std::string>> find_reference_card(db::DbConn& conn,
                                                       const ProjectAgentLaunchInput& in,
                                                       std::size_t i, const std::string& asset_id) {
  // The edge comes first so that a redraw keeps the card it was first connected to, even if the
  // request now names another.
  if (auto source = QV_TRY(find_edge_source(conn, input_edge_id(in, i)))) return source;
  // The list of named cards may be shorter than the list of assets, hence the bound check. A named
  // card that does not fit fails the launch; the search below is not tried in its place.
  if (i < in.reference_node_ids.size() && in.reference_node_ids[i]) {
    return QV_TRY(check_named_reference(conn, in, *in.reference_node_ids[i], asset_id));
  }
  // The id breaks ties between cards with equal created_at, which keeps the choice repeatable.
  return conn.query_optional(
      "SELECT id FROM canvas_nodes WHERE project_id=?1 AND kind='asset' AND role='reference' AND "
      "hidden_at IS NULL AND asset_id=?2 ORDER BY created_at,id LIMIT 1",
      [](const db::Statement& s) { return s.get_text(0); }, in.project_id, asset_id);
}

// Runs before the lock is taken, so an incomplete request never reaches the database.
Result<void> require_launch_texts(const ProjectAgentLaunchInput& in) {
  QV_TRY(require_non_empty(in.project_id, "project id"));
  QV_TRY(require_non_empty(in.thread_id, "thread id"));
  QV_TRY(require_non_empty(in.launch_id, "agent launch id"));
  QV_TRY(require_non_empty(in.prompt, "agent prompt"));
  return {};
}

}  // namespace

// A 1200 by 900 picture gives 142.5, so 172.5 with the caption; 1024 by 1536 gives 285, capped to
// 242, so 272. The test for a zero width prevents a division by zero, and a zero height ends at
// the minimum, 142 in all. The factor is a double, so the product cannot overflow 32 bits.
double agent_reference_card_height(std::optional<std::uint32_t> width,
                                   std::optional<std::uint32_t> height) {
  double h = 148.2;
  if (width && height && *width != 0) {
    h = std::min(242.0, std::max(112.0, 190.0 * *height / *width));
  }
  return h + 30;
}

Result<std::optional<AssetSnapshotV1>> find_asset_snapshot(db::DbConn& conn,
                                                           std::string_view asset_id) {
  return conn.query_optional(
      "SELECT name,width,height FROM assets WHERE id=?1",
      [](const db::Statement& s) {
        return AssetSnapshotV1{s.get_text(0), u32_or_none(s.get_opt_i64(1)),
                               u32_or_none(s.get_opt_i64(2))};
      },
      asset_id);
}

Result<AssetSnapshotV1> require_asset_snapshot(std::optional<AssetSnapshotV1> snapshot,
                                               std::string_view asset_id) {
  if (!snapshot) return fail(AppError::not_found("asset " + std::string(asset_id)));
  return std::move(*snapshot);
}

Result<std::optional<std::string>> find_edge_source(db::DbConn& conn, std::string_view edge_id) {
  return conn.query_optional(
      "SELECT from_node_id FROM canvas_edges WHERE id=?1",
      [](const db::Statement& s) { return s.get_text(0); }, edge_id);
}

// Takes the whole read result so that a database failure keeps its own error; only a successful
// read without a row turns into NotFound.
Result<CanvasNode> require_reference_node(Result<std::optional<CanvasNode>> node,
                                          std::string_view node_id) {
  auto found = QV_TRY(std::move(node));
  if (!found) return fail(AppError::not_found("reference node " + std::string(node_id)));
  return std::move(*found);
}

// The new id has the same form as those of launch_id_of, so a redraw arrives at the same card.
std::string choose_agent_reference_id(const std::optional<std::string>& reused,
                                      std::string_view launch_id, std::size_t i) {
  if (reused) return *reused;
  return stable_projection_id("agent-reference", launch_id, "0", format_reference_index(i));
}

Result<AgentLaunchNodes> create_agent_launch_nodes(db::Database& db,
                                                   const ProjectAgentLaunchInput& in) {
  QV_TRY(require_launch_texts(in));
  // A single time stamp is used for every write of the launch.
  const std::int64_t now = db.clock().unix_seconds();
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(require_active_thread(conn, in.project_id, in.thread_id));
  QV_TRY(touch_project_canvas(conn, in.project_id, now));
  // Read before any card is added, so the prompt and the references all start from the same right
  // edge and top layer; a later read could include the new prompt.
  const CanvasExtent extent = QV_TRY(read_canvas_extent(conn, in.project_id));

  AgentLaunchNodes out;
  out.prompt_node_id = launch_id_of("agent-prompt", in, "0");
  // Must be asked before the upsert, after which the card is there in any case. The answer decides
  // below whether the prompt is stacked.
  const bool prompt_existed = QV_TRY(get_canvas_node(conn, out.prompt_node_id)).has_value();
  QV_TRY(upsert_projection_node(conn, prompt_card(in, out.prompt_node_id, extent), now));

  out.parent_node_id = QV_TRY(resolve_parent(conn, in));
  if (out.parent_node_id) {
    NewCanvasEdge edge{launch_id_of("agent-edge", in, "parent"),
                       in.project_id,
                       in.thread_id,
                       *out.parent_node_id,
                       out.prompt_node_id,
                       CanvasEdgeKind::kContinued,
                       0};
    QV_TRY(upsert_projection_edge(conn, edge, now));
  }

  std::vector<std::string> new_reference_ids;
  // Holds views into the input's own strings, which outlive the loop.
  std::unordered_set<std::string_view> met;
  for (std::size_t i = 0; i < in.reference_asset_ids.size(); ++i) {
    const std::string& asset_id = in.reference_asset_ids[i];
    // Skips repeated assets and the parent asset, but the position keeps counting: for assets a,
    // a, b the edges carry positions 0 and 2, and two card ids are returned. A parent given only
    // as a node does not cause a skip.
    if (!met.insert(asset_id).second || asset_id == in.parent_asset_id) continue;
    // Read even when an existing card will be reused, so a reference to a deleted asset fails the
    // launch.
    const AssetSnapshotV1 snapshot =
        QV_TRY(require_asset_snapshot(QV_TRY(find_asset_snapshot(conn, asset_id)), asset_id));
    auto card_id = QV_TRY(find_reference_card(conn, in, i, asset_id));
    if (!card_id) {
      card_id = choose_agent_reference_id(std::nullopt, in.launch_id, i);
      // A card with this id can exist although the search missed it, for example a hidden one
      // whose edge is gone. It is then updated but not listed as new, so the layout is not asked
      // to place it.
      if (!QV_TRY(get_canvas_node(conn, *card_id))) new_reference_ids.push_back(*card_id);
      QV_TRY(upsert_projection_node(
          conn, reference_card(in, *card_id, i, asset_id, snapshot, extent), now));
    }
    NewCanvasEdge edge{input_edge_id(in, i),
                       in.project_id,
                       in.thread_id,
                       *card_id,
                       out.prompt_node_id,
                       CanvasEdgeKind::kInput,
                       static_cast<std::int64_t>(i)};
    QV_TRY(upsert_projection_edge(conn, edge, now));
    out.reference_node_ids.push_back(std::move(*card_id));
  }

  // Only the first draw stacks the prompt. A redraw leaves this step out and asks the layout to
  // place just the reference cards it had to create.
  if (!prompt_existed) {
    QV_TRY(stack_prompt_beside_sources(conn, in.project_id, out.prompt_node_id, new_reference_ids));
  }
  QV_TRY(
      place_new_reference_cards(conn, in.project_id, out.prompt_node_id, new_reference_ids, true));
  // Part of the same transaction, so the thread's time moves only if the drawing is kept.
  QV_TRY(conn.execute("UPDATE creative_threads SET updated_at=?2 WHERE id=?1", in.thread_id, now));
  QV_TRY(tx.commit());
  return out;
}

}  // namespace qv::core::canvas
