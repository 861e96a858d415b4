// The records the user interface sends to change a canvas. Read with the standard reading
// rules: keys outside a record are ignored (CanvasNodeLayoutUpdate refuses them), every field
// without std::optional is required, and a record may come as an array of its field values.
// The projection writers build NewCanvasNode / NewCanvasEdge values in memory directly.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/canvas/records.h"
#include "support/json_record.h"

namespace qv::core::canvas {

// How a project got its title; insert_project stores the text form in projects.title_source when
// it makes the row.
enum class TitleSource { kDefault, kFirstPrompt, kManual };
// Position is the sole link to the enumerators: kFirstPrompt has value 1 and index 1 holds
// "first_prompt". Reordering either side would change the meaning of texts already stored.
constexpr auto json_enum_texts(TitleSource) {
  return std::array<std::string_view, 3>{"default", "first_prompt", "manual"};
}

// Blank ids and titles are refused later, in insert_thread, which also trims the title. There the
// project, trimmed title and origin decide whether a repeated id is the same thread.
struct NewCreativeThread {
  std::string id;
  std::string project_id;
  std::string title;
  ThreadOrigin origin{};
  using R = NewCreativeThread;
  static constexpr auto json_record =
      json::record({.name = "NewCreativeThread"}, json::field("id", &R::id),
                   json::field("projectId", &R::project_id), json::field("title", &R::title),
                   json::field("origin", &R::origin));
};

struct CanvasViewInput {
  std::string project_id;
  double pan_x = 0;
  double pan_y = 0;
  // A required field, so JSON without a zoom is refused and does not become a view with zoom 0.
  double zoom = 0;
  std::optional<double> source_panel_width;
  std::optional<double> workspace_width;  // bounds source_panel_width; never stored
  std::optional<std::string> active_node_id;
  std::optional<std::string> focused_thread_id;
  CanvasViewMode view_mode{};
  TimelineScope timeline_scope{};
  using R = CanvasViewInput;
  // Since a record may also come as an array of values, the order here is part of the format: panX
  // is the second value and zoom the fourth. Moving a field would break senders that use arrays.
  static constexpr auto json_record = json::record(
      {.name = "CanvasViewInput"}, json::field("projectId", &R::project_id),
      json::field("panX", &R::pan_x), json::field("panY", &R::pan_y), json::field("zoom", &R::zoom),
      json::field("sourcePanelWidth", &R::source_panel_width),
      json::field("workspaceWidth", &R::workspace_width),
      json::field("activeNodeId", &R::active_node_id),
      json::field("focusedThreadId", &R::focused_thread_id), json::field("viewMode", &R::view_mode),
      json::field("timelineScope", &R::timeline_scope));
};

// An edge must name a thread, while a node may have none. Either end counts as touching a node
// when remove_canvas_node decides between hiding and deleting.
struct NewCanvasEdge {
  std::string id;
  std::string project_id;
  std::string thread_id;
  std::string from_node_id;
  std::string to_node_id;
  CanvasEdgeKind kind{};
  std::int64_t ordinal = 0;
  using R = NewCanvasEdge;
  static constexpr auto json_record = json::record(
      {.name = "NewCanvasEdge"}, json::field("id", &R::id),
      json::field("projectId", &R::project_id), json::field("threadId", &R::thread_id),
      json::field("fromNodeId", &R::from_node_id), json::field("toNodeId", &R::to_node_id),
      json::field("kind", &R::kind), json::field("ordinal", &R::ordinal));
};

// Carries no members; create_canvas_group takes their node ids as a separate argument.
struct NewCanvasGroup {
  std::string id;
  std::string project_id;
  std::string name;
  std::optional<CanvasGroupRole> role;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::int64_t z_index = 0;
  using R = NewCanvasGroup;
  static constexpr auto json_record =
      json::record({.name = "NewCanvasGroup"}, json::field("id", &R::id),
                   json::field("projectId", &R::project_id), json::field("name", &R::name),
                   json::field("role", &R::role), json::field("x", &R::x), json::field("y", &R::y),
                   json::field("width", &R::width), json::field("height", &R::height),
                   json::field("zIndex", &R::z_index));
};

// Replaces the whole layout: update_canvas_node_layout writes these six values in one UPDATE, so a
// caller that just moves a card must send its current size, stacking and lock as well.
struct CanvasNodeLayoutUpdate {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::int64_t z_index = 0;
  bool position_locked = false;
  using R = CanvasNodeLayoutUpdate;
  static constexpr auto json_record = json::record(
      {.name = "CanvasNodeLayoutUpdate", .unknown_keys = json::UnknownKeys::kRefuse},
      json::field("x", &R::x), json::field("y", &R::y), json::field("width", &R::width),
      json::field("height", &R::height), json::field("zIndex", &R::z_index),
      json::field("positionLocked", &R::position_locked));
};

struct ProjectCanvasMaterializeInput {
  std::string project_id;
  std::string name;
  // Stored by the materialize_project_canvas overload that takes no workspace; the other overload
  // stores the path of the folder it ensured instead.
  std::string workspace_path;
  // Must not be blank, and must not already belong to another project, or materializing fails.
  std::string workspace_key;
  std::string kind;  // the project kind, free text
  TitleSource title_source{};
  // Checked by check_draft_schema, then stored if the project has no canvas row yet; an existing
  // row keeps its own draft.
  std::string draft_json;
  using R = ProjectCanvasMaterializeInput;
  static constexpr auto json_record = json::record(
      {.name = "ProjectCanvasMaterializeInput"}, json::field("projectId", &R::project_id),
      json::field("name", &R::name), json::field("workspacePath", &R::workspace_path),
      json::field("workspaceKey", &R::workspace_key), json::field("kind", &R::kind),
      json::field("titleSource", &R::title_source), json::field("draftJson", &R::draft_json));
};

// These readers report failure as plain text, not as an AppError. Rules on the values, such as
// positive sizes or non-blank ids, are applied by the commands that store the records.
std::expected<NewCanvasNode, std::string> deserialize_new_canvas_node(const nlohmann::json& v);
std::expected<NewCreativeThread, std::string> deserialize_new_creative_thread(
    const nlohmann::json& v);
std::expected<CanvasViewInput, std::string> deserialize_canvas_view_input(const nlohmann::json& v);

}  // namespace qv::core::canvas
