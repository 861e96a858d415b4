// Named groups of cards: create with members, update, replace the members, delete.
#include "commands/canvas_common.h"
#include "commands/register.h"
#include "core/canvas/group_commands.h"

namespace qv::commands {

using lib::CallContext;
using namespace canvas_detail;
namespace canvas = core::canvas;

namespace {

// The members travel beside the group record, not inside it, so `value` can be the core's own
// NewCanvasGroup.
struct GroupCreateArgs {
  canvas::NewCanvasGroup value;
  std::vector<std::string> node_ids;
  static constexpr auto json_record =
      json::record({.name = "GroupCreateArgs"}, json::field("value", &GroupCreateArgs::value),
                   json::field("nodeIds", &GroupCreateArgs::node_ids));
};

// The list is the whole membership, not a difference: to add c to a group of a and b, the page
// sends a, b and c.
struct GroupItemsArgs {
  std::string group_id;
  std::vector<std::string> node_ids;
  static constexpr auto json_record =
      json::record({.name = "GroupItemsArgs"}, json::field("groupId", &GroupItemsArgs::group_id),
                   json::field("nodeIds", &GroupItemsArgs::node_ids));
};

struct GroupIdArgs {
  std::string group_id;
  static constexpr auto json_record =
      json::record({.name = "GroupIdArgs"}, json::field("groupId", &GroupIdArgs::group_id));
};

// The group and its first members go to the core in one call with one time, so the page needs no
// second command to fill a new group.
constexpr auto group_create = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::create_canvas_group(db, a.value, a.node_ids, now);
};

// Takes a full CanvasGroup as its value and passes no member list; membership has its own command,
// group_set_items.
constexpr auto group_update = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::update_canvas_group(db, a.value, now);
};

constexpr auto group_set_items = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::set_canvas_group_items(db, a.group_id, a.node_ids, now);
};

// Needs nothing but the id, so a page can delete a group without knowing its current members.
constexpr auto group_delete = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::delete_canvas_group(db, a.group_id, now);
};

}  // namespace

Result<void> register_canvas_group_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  CanvasRows d(dispatcher, deps);
  QV_TRY(add_canvas_command<GroupCreateArgs>(d, "project_canvas_group_create", group_create));
  // ValueArgs wraps the record, so the page sends it under the key "value", as it does for a
  // create.
  QV_TRY(add_canvas_command<ValueArgs<canvas::CanvasGroup>>(d, "project_canvas_group_update",
                                                            group_update));
  QV_TRY(add_canvas_command<GroupItemsArgs>(d, "project_canvas_group_set_items", group_set_items));
  QV_TRY(add_canvas_command<GroupIdArgs>(d, "project_canvas_group_delete", group_delete));
  return {};
}

}  // namespace qv::commands
