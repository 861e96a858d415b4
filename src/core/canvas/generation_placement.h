// Where a generation turn lands on a canvas: the canvas extent, the workflow session node that
// owns the prompt card, the slot search below it, an anchor prompt card, and the lookups that
// decide which canvas card stands for each reference image. Everything here reads only and runs
// inside a transaction its caller opened while holding the database lock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/canvas/records.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::canvas {

// ---- placement constants (canvas units) ------------------------------------------------------
inline constexpr double kPromptSlotWidth = 300;
inline constexpr double kPromptSlotHeight = 220;
inline constexpr double kSlotMargin = 24;
inline constexpr double kWorkflowNodeWidth = 344;
inline constexpr double kWorkflowNodeHeight = 400;
inline constexpr double kSlotStep = 420;
inline constexpr double kDefaultPromptGap = 72;
inline constexpr double kDefaultPromptY = 88;

struct CanvasExtent {
  double right = 0;        // largest x + width of the visible nodes, 0 when none
  std::int64_t top_z = 0;  // largest z_index of the visible nodes, 0 when none
};

Result<CanvasExtent> read_canvas_extent(db::DbConn& conn, std::string_view project_id);
// The thread a generation conversation is linked to, if any.
Result<std::optional<std::string>> find_generation_thread(db::DbConn& conn,
                                                          std::string_view conversation_id);
Result<std::optional<std::string>> read_workflow_document_json(db::DbConn& conn,
                                                               std::string_view project_id);

// The workflow nodes of a parsed document: its "nodes" member when the root is an object and
// that member is an array; null otherwise.
const nlohmann::json* workflow_nodes(const nlohmann::json& document);

// The first object node whose "sessionNodeIds" array holds the text `prompt_node_id`.
const nlohmann::json* find_workflow_session_node(const nlohmann::json* nodes,
                                                 std::string_view prompt_node_id);
// The first node whose inputs.image list names the session node (port "image") and that lies at
// least 720 to its right.
const nlohmann::json* find_workflow_image_consumer(const nlohmann::json* session,
                                                   const nlohmann::json* nodes);
// ((session.x or 0) + 320 + (consumer.x or 0) - 300) / 2; none without a session node.
std::optional<double> place_between_session_and_consumer(const nlohmann::json* session,
                                                         const nlohmann::json& consumer);
// `earlier_x` when present, else session.x + 420 when the session node has a numeric x.
std::optional<double> place_right_of_session(std::optional<double> earlier_x,
                                             const nlohmann::json* session);
std::optional<double> read_session_node_y(const nlohmann::json* session);

// The node when it is a visible prompt card of this project and thread.
std::optional<CanvasNode> accept_anchor_prompt_node(std::optional<CanvasNode> node,
                                                    std::string_view project_id,
                                                    std::string_view thread_id);

// A visible card other than the prompt card comes within 24 of the slot's left or top side or
// overlaps the 300 x 220 slot at (x, y).
Result<bool> canvas_slot_occupied(db::DbConn& conn, std::string_view project_id,
                                  std::string_view prompt_node_id, double x, double y);
// A workflow node's 344 x 400 box overlaps the slot.
bool workflow_slot_occupied(const nlohmann::json* nodes, double x, double y);

struct PromptPlacement {
  double x = 0;
  double y = 0;
  bool position_locked = false;
  // Neither an anchor nor a workflow session node decided the position.
  bool free_placement = true;
};

// The whole prompt-card placement rule. `workflow_document` is the parsed document (null when
// the project has none). The downward slot search under a session node stops when y no longer
// grows or after a bounded number of steps; the card then takes the default position
// (right + 72, 88) instead of holding the database lock forever.
Result<PromptPlacement> choose_prompt_placement(db::DbConn& conn, std::string_view project_id,
                                                std::string_view thread_id,
                                                std::string_view prompt_node_id,
                                                const CanvasExtent& extent,
                                                const nlohmann::json* workflow_nodes,
                                                const std::optional<std::string>& anchor_node_id);

// ---- reference cards -----------------------------------------------------------------------
struct ReferenceAssetFacts {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// The newest asset stored at `store_path` (equal times: the larger id).
Result<std::optional<ReferenceAssetFacts>> find_asset_by_store_path(db::DbConn& conn,
                                                                    std::string_view store_path);
Result<bool> asset_has_store_path(db::DbConn& conn, std::string_view asset_id,
                                  std::string_view store_path);
// A caller-named reference card, checked; none when it is gone but the path is still a library
// asset (a new card is then made).
Result<std::optional<CanvasNode>> check_reference_node(db::DbConn& conn,
                                                       std::string_view project_id,
                                                       std::string_view reference_node_id,
                                                       std::string_view store_path);
// The source card of an earlier run's input edge, when it still shows that file.
Result<std::optional<std::string>> find_reference_edge_source(db::DbConn& conn,
                                                              std::string_view edge_id,
                                                              std::string_view project_id,
                                                              std::string_view store_path);
// The oldest visible asset card of that file in the project, any thread and role.
Result<std::optional<std::string>> find_asset_node_by_store_path(db::DbConn& conn,
                                                                 std::string_view project_id,
                                                                 std::string_view store_path);
// A found asset as it is; else no id, no size, and the path's last component ("参考素材" when
// there is none or it is not UTF-8) as the name.
ReferenceAssetFacts reference_asset_or_fallback(std::optional<ReferenceAssetFacts> found,
                                                std::string_view store_path);
std::optional<std::string> take_node_id(const std::optional<CanvasNode>& node);
std::string format_reference_index(std::size_t i);
// NotFound "canvas node <id>" when the read found nothing.
Result<CanvasNode> require_canvas_node(Result<std::optional<CanvasNode>> node, std::string_view id);

// The height of an asset card: 190 × (h ÷ w) clamped to 112..242, or 148.20000000000002 when the
// size is unknown or w is 0, plus 30 for the caption.
double asset_card_height(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height);

}  // namespace qv::core::canvas
