// The records of a project's canvas as they come out of the database, their enumerations,
// their row mappers and their camelCase JSON forms, plus the small operations every canvas
// writer shares: the error convention (`canvas_error`, `require_non_empty`), making sure a
// canvas row exists (`ensure_project_canvas`) and the change stamp (`touch_project_canvas`).
//
// Mappers read by position: every query whose rows become a record selects the record's column
// list (the `k...Columns` constants) in that order. They run on the caller's locked connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::canvas {

// ---- enumerations (stored and written as their exact lower-case texts) -----------------------
// Each with its texts and the label that names it in a read error.
enum class CanvasNodeKind { kAsset, kPrompt, kAgentGroup, kNote };
constexpr auto json_enum_texts(CanvasNodeKind) {
  return std::array<std::string_view, 4>{"asset", "prompt", "agent_group", "note"};
}
constexpr std::string_view enum_label(CanvasNodeKind) { return "node kind"; }
enum class CanvasNodeRole { kReference, kOutput, kIntermediate, kFinal };
constexpr auto json_enum_texts(CanvasNodeRole) {
  return std::array<std::string_view, 4>{"reference", "output", "intermediate", "final"};
}
constexpr std::string_view enum_label(CanvasNodeRole) { return "node role"; }
enum class CanvasGroupRole { kBase, kStyle, kComposition, kCandidate, kRejected };
constexpr auto json_enum_texts(CanvasGroupRole) {
  return std::array<std::string_view, 5>{"base", "style", "composition", "candidate", "rejected"};
}
constexpr std::string_view enum_label(CanvasGroupRole) { return "group role"; }
enum class CanvasEdgeKind { kInput, kProduced, kContinued, kRetry, kBranch, kAgentStep };
constexpr auto json_enum_texts(CanvasEdgeKind) {
  return std::array<std::string_view, 6>{"input", "produced", "continued",
                                         "retry", "branch",   "agent_step"};
}
constexpr std::string_view enum_label(CanvasEdgeKind) { return "edge kind"; }
enum class ThreadOrigin { kDirect, kGenerationBackfill, kAgentBackfill, kMergedLegacy };
constexpr auto json_enum_texts(ThreadOrigin) {
  return std::array<std::string_view, 4>{"direct", "generation_backfill", "agent_backfill",
                                         "merged_legacy"};
}
constexpr std::string_view enum_label(ThreadOrigin) { return "thread origin"; }
enum class CanvasViewMode { kCanvas, kTimeline };
constexpr auto json_enum_texts(CanvasViewMode) {
  return std::array<std::string_view, 2>{"canvas", "timeline"};
}
constexpr std::string_view enum_label(CanvasViewMode) { return "view mode"; }
enum class TimelineScope { kFocused, kAll };
constexpr auto json_enum_texts(TimelineScope) {
  return std::array<std::string_view, 2>{"focused", "all"};
}
constexpr std::string_view enum_label(TimelineScope) { return "timeline scope"; }

// The text of a value (its stored and JSON text).
template <class E>
std::string_view to_text(E value) {
  return json::enum_text(value);
}
// The value of an exact, case-sensitive text.
template <class E>
std::optional<E> from_text(std::string_view text) {
  return json::enum_from_text<E>(text);
}

// ---- records --------------------------------------------------------------------------------
struct ProjectCanvas {
  std::string project_id;
  std::string draft_json;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  using R = ProjectCanvas;
  static constexpr auto json_record = json::record(
      {.name = "ProjectCanvas"}, json::field("projectId", &R::project_id),
      json::field("draftJson", &R::draft_json), json::field("createdAt", &R::created_at),
      json::field("updatedAt", &R::updated_at));
};

struct CreativeThread {
  std::string id;
  std::string project_id;
  std::string title;
  ThreadOrigin origin{};
  std::optional<std::int64_t> archived_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  using R = CreativeThread;
  static constexpr auto json_record = json::record(
      {.name = "CreativeThread"}, json::field("id", &R::id),
      json::field("projectId", &R::project_id), json::field("title", &R::title),
      json::field("origin", &R::origin), json::field("archivedAt", &R::archived_at),
      json::field("createdAt", &R::created_at), json::field("updatedAt", &R::updated_at));
};

// A card as the user interface and the projection writers make it; the stored card adds its
// stamps.
struct NewCanvasNode {
  std::string id;
  std::string project_id;
  std::optional<std::string> thread_id;
  CanvasNodeKind kind{};
  std::optional<std::string> asset_id;
  std::optional<CanvasNodeRole> role;
  std::string payload_json;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::int64_t z_index = 0;
  bool position_locked = false;
  using R = NewCanvasNode;
  static constexpr auto json_record = json::record(
      {.name = "NewCanvasNode"}, json::field("id", &R::id),
      json::field("projectId", &R::project_id), json::field("threadId", &R::thread_id),
      json::field("kind", &R::kind), json::field("assetId", &R::asset_id),
      json::field("role", &R::role), json::field("payloadJson", &R::payload_json),
      json::field("x", &R::x), json::field("y", &R::y), json::field("width", &R::width),
      json::field("height", &R::height), json::field("zIndex", &R::z_index),
      json::field("positionLocked", &R::position_locked));
  bool operator==(const NewCanvasNode&) const = default;
};

struct CanvasNode : NewCanvasNode {
  std::optional<std::int64_t> hidden_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // Stamps included: without this, comparing two stored cards would use the new card's `==`.
  bool operator==(const CanvasNode&) const = default;
  using R = CanvasNode;
  static constexpr auto json_record = json::record(
      {.name = "CanvasNode"}, json::field("id", &R::id), json::field("projectId", &R::project_id),
      json::field("threadId", &R::thread_id), json::field("kind", &R::kind),
      json::field("assetId", &R::asset_id), json::field("role", &R::role),
      json::field("payloadJson", &R::payload_json), json::field("x", &R::x),
      json::field("y", &R::y), json::field("width", &R::width), json::field("height", &R::height),
      json::field("zIndex", &R::z_index), json::field("positionLocked", &R::position_locked),
      json::field("hiddenAt", &R::hidden_at), json::field("createdAt", &R::created_at),
      json::field("updatedAt", &R::updated_at));
};

// Both sent and received (the group create command takes it as its argument).
struct CanvasGroup {
  std::string id;
  std::string project_id;
  std::string name;
  std::optional<CanvasGroupRole> role;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::int64_t z_index = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  using R = CanvasGroup;
  static constexpr auto json_record = json::record(
      {.name = "CanvasGroup"}, json::field("id", &R::id), json::field("projectId", &R::project_id),
      json::field("name", &R::name), json::field("role", &R::role), json::field("x", &R::x),
      json::field("y", &R::y), json::field("width", &R::width), json::field("height", &R::height),
      json::field("zIndex", &R::z_index), json::field("createdAt", &R::created_at),
      json::field("updatedAt", &R::updated_at));
};

struct CanvasGroupItem {
  std::string project_id;
  std::string group_id;
  std::string node_id;
  std::int64_t ordinal = 0;
  using R = CanvasGroupItem;
  static constexpr auto json_record =
      json::record({.name = "CanvasGroupItem"}, json::field("projectId", &R::project_id),
                   json::field("groupId", &R::group_id), json::field("nodeId", &R::node_id),
                   json::field("ordinal", &R::ordinal));
};

struct CanvasEdge {
  std::string id;
  std::string project_id;
  std::string thread_id;
  std::string from_node_id;
  std::string to_node_id;
  CanvasEdgeKind kind{};
  std::int64_t ordinal = 0;
  std::int64_t created_at = 0;
  using R = CanvasEdge;
  static constexpr auto json_record = json::record(
      {.name = "CanvasEdge"}, json::field("id", &R::id), json::field("projectId", &R::project_id),
      json::field("threadId", &R::thread_id), json::field("fromNodeId", &R::from_node_id),
      json::field("toNodeId", &R::to_node_id), json::field("kind", &R::kind),
      json::field("ordinal", &R::ordinal), json::field("createdAt", &R::created_at));
};

struct CanvasView {
  std::string project_id;
  double pan_x = 0;
  double pan_y = 0;
  double zoom = 1;
  std::optional<double> source_panel_width;
  std::optional<std::string> active_node_id;
  std::optional<std::string> focused_thread_id;
  CanvasViewMode view_mode = CanvasViewMode::kCanvas;
  TimelineScope timeline_scope = TimelineScope::kFocused;
  std::int64_t updated_at = 0;
  using R = CanvasView;
  static constexpr auto json_record = json::record(
      {.name = "CanvasView"}, json::field("projectId", &R::project_id),
      json::field("panX", &R::pan_x), json::field("panY", &R::pan_y), json::field("zoom", &R::zoom),
      json::field("sourcePanelWidth", &R::source_panel_width),
      json::field("activeNodeId", &R::active_node_id),
      json::field("focusedThreadId", &R::focused_thread_id), json::field("viewMode", &R::view_mode),
      json::field("timelineScope", &R::timeline_scope), json::field("updatedAt", &R::updated_at));
};

struct CanvasLocation {
  std::string project_id;
  std::string node_id;
  std::optional<std::string> thread_id;
  using R = CanvasLocation;
  static constexpr auto json_record =
      json::record({.name = "CanvasLocation"}, json::field("projectId", &R::project_id),
                   json::field("nodeId", &R::node_id), json::field("threadId", &R::thread_id));
};

// ---- column lists (the mappers read by position) -----------------------------------------------
inline constexpr std::string_view kProjectCanvasColumns =
    "project_id,draft_json,created_at,updated_at";
inline constexpr std::string_view kCreativeThreadColumns =
    "id,project_id,title,origin,archived_at,created_at,updated_at";
inline constexpr std::string_view kCanvasNodeColumns =
    "id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,height,z_index,"
    "position_locked,hidden_at,created_at,updated_at";
inline constexpr std::string_view kCanvasGroupColumns =
    "id,project_id,name,role,x,y,width,height,z_index,created_at,updated_at";
inline constexpr std::string_view kCanvasGroupItemColumns = "project_id,group_id,node_id,ordinal";
inline constexpr std::string_view kCanvasEdgeColumns =
    "id,project_id,thread_id,from_node_id,to_node_id,kind,ordinal,created_at";
inline constexpr std::string_view kCanvasViewColumns =
    "project_id,pan_x,pan_y,zoom,source_panel_width,active_node_id,focused_thread_id,view_mode,"
    "timeline_scope,updated_at";
inline constexpr std::string_view kCanvasLocationColumns = "project_id,id,thread_id";

// ---- row mappers ------------------------------------------------------------------------------
// Each reads its columns from 0 upward and fails with the database error of the first column
// that does not convert. An unknown enumeration text fails with the conversion error
// "invalid <label>: <text>" (always reported at index 0, type Text).
Result<ProjectCanvas> map_project_canvas_row(const db::Statement& row);
Result<CreativeThread> map_creative_thread_row(const db::Statement& row);
Result<CanvasNode> map_canvas_node_row(const db::Statement& row);
Result<CanvasGroup> map_canvas_group_row(const db::Statement& row);
Result<CanvasGroupItem> map_canvas_group_item_row(const db::Statement& row);
Result<CanvasEdge> map_canvas_edge_row(const db::Statement& row);
Result<CanvasView> map_canvas_view_row(const db::Statement& row);
Result<CanvasLocation> map_canvas_location_row(const db::Statement& row);

// ---- JSON writers (compact, every key in declaration order, absent values as null) ------------
std::string serialize_project_canvas(const ProjectCanvas& v);
std::string serialize_creative_thread(const CreativeThread& v);
std::string serialize_canvas_node(const CanvasNode& v);
std::string serialize_canvas_group(const CanvasGroup& v);
std::string serialize_group_item(const CanvasGroupItem& v);
std::string serialize_canvas_edge(const CanvasEdge& v);
std::string serialize_canvas_view(const CanvasView& v);
std::string serialize_canvas_location(const CanvasLocation& v);
// A JSON array of the members' objects, in list order.
std::string serialize_group_items(const std::vector<CanvasGroupItem>& items);

// Appending forms of the writers, for replies that embed many records.
void append_project_canvas(std::string& out, const ProjectCanvas& v);
void append_creative_thread(std::string& out, const CreativeThread& v);
void append_canvas_node(std::string& out, const CanvasNode& v);
void append_canvas_group(std::string& out, const CanvasGroup& v);
void append_group_item(std::string& out, const CanvasGroupItem& v);
void append_canvas_edge(std::string& out, const CanvasEdge& v);
void append_canvas_view(std::string& out, const CanvasView& v);

// ---- shared operations ------------------------------------------------------------------------
// Other "project canvas: " + message: a broken canvas rule.
AppError canvas_error(std::string message);
// Fails with canvas_error(label + " must not be empty") when `value` is empty or only Unicode
// white space. The caller keeps using the value untrimmed.
Result<void> require_non_empty(std::string_view value, std::string_view label);

// Makes sure the project's canvas row exists (a new one gets {"schema_version":1}) and returns
// it; an existing row is returned unchanged. Takes the database lock itself (deferred
// transaction). NotFound "project <id>" when the project does not exist.
Result<ProjectCanvas> ensure_project_canvas(db::Database& db, std::string_view project_id);

// Stamps the canvas row and its project row with `now`. Runs inside the caller's transaction.
// NotFound "project canvas <id>" when there is no canvas row (the project row is then left alone).
Result<void> touch_project_canvas(db::DbConn& conn, std::string_view project_id, std::int64_t now);

// touch_project_canvas, then the thread's own stamp: a turn of that thread changed.
Result<void> touch_thread_canvas(db::DbConn& conn, std::string_view project_id,
                                 std::string_view thread_id, std::int64_t now);

}  // namespace qv::core::canvas
