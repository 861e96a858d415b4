// One card at a time: create, move, take off the canvas, bring back, and edit a note.
#include "commands/canvas_common.h"
#include "commands/register.h"
#include "core/canvas/node_commands.h"

namespace qv::commands {

using lib::CallContext;
using namespace canvas_detail;
namespace canvas = core::canvas;

namespace {

// `value` carries the layout only; the content of a note is changed through NoteUpdateArgs.
struct NodeUpdateArgs {
  std::string node_id;
  canvas::CanvasNodeLayoutUpdate value;
  static constexpr auto json_record =
      json::record({.name = "NodeUpdateArgs"}, json::field("nodeId", &NodeUpdateArgs::node_id),
                   json::field("value", &NodeUpdateArgs::value));
};

// Bringing a card back takes its project as well as its id, whereas taking it off the canvas takes
// the id alone.
struct NodeRestoreArgs {
  std::string project_id;
  std::string node_id;
  static constexpr auto json_record = json::record(
      {.name = "NodeRestoreArgs"}, json::field("projectId", &NodeRestoreArgs::project_id),
      json::field("nodeId", &NodeRestoreArgs::node_id));
};

// The payload is JSON carried inside a string. This layer does not parse it, so any check of its
// content falls to update_note_payload.
struct NoteUpdateArgs {
  std::string node_id;
  std::string payload_json;
  static constexpr auto json_record =
      json::record({.name = "NoteUpdateArgs"}, json::field("nodeId", &NoteUpdateArgs::node_id),
                   json::field("payloadJson", &NoteUpdateArgs::payload_json));
};

constexpr auto node_create = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::create_canvas_node(db, a.value, now);
};

// The card's id comes beside the layout record, not from within it, so the two are passed on
// separately.
constexpr auto node_update = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::update_canvas_node_layout(db, a.node_id, a.value, now);
};

// The time is passed here too, so a removal can be stamped like any other write.
constexpr auto node_remove = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::remove_canvas_node(db, a.node_id, now);
};

constexpr auto node_restore = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::restore_canvas_node(db, a.project_id, a.node_id, now);
};

// Shares the node id with the other card commands, since a note is itself a card, but goes to a
// function of its own.
constexpr auto note_update = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::update_note_payload(db, a.node_id, a.payload_json, now);
};

}  // namespace

// Each line pairs a record with an operation that reads its fields; a mismatch, such as NodeIdArgs
// with node_restore, fails to compile because `project_id` is missing.
Result<void> register_canvas_node_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  CanvasRows d(dispatcher, deps);
  QV_TRY(add_canvas_command<ValueArgs<canvas::NewCanvasNode>>(d, "project_canvas_node_create",
                                                              node_create));
  QV_TRY(add_canvas_command<NodeUpdateArgs>(d, "project_canvas_node_update", node_update));
  QV_TRY(add_canvas_command<NodeIdArgs>(d, "project_canvas_node_remove", node_remove));
  QV_TRY(add_canvas_command<NodeRestoreArgs>(d, "project_canvas_node_restore", node_restore));
  QV_TRY(add_canvas_command<NoteUpdateArgs>(d, "project_canvas_note_update", note_update));
  return {};
}

}  // namespace qv::commands
