/*
 * Creates, changes and deletes the groups of a project's canvas together with their ordered lists
 * of nodes. Each public command that takes the database locks it and opens a transaction, so a
 * failure part way leaves the group and its items as they were. Creating a group and setting its
 * items both go through replace_group_items, which holds the rules for membership: no node twice,
 * and each node from the group's own project. A successful change also touches the project's
 * canvas with the same time.
 */
#include "core/canvas/group_commands.h"

#include <fmt/format.h>

#include <unordered_set>

#include "core/canvas/nodes.h"
#include "db/row_read.h"
#include "support/unicode.h"

namespace qv::core::canvas {
namespace {

// An empty result means there is no such group; each caller decides whether that is an error.
Result<std::optional<std::string>> group_project(db::DbConn& conn, std::string_view group_id) {
  return conn.query_optional(
      "SELECT project_id FROM canvas_groups WHERE id=?1",
      [](const db::Statement& s) { return s.get_text(0); }, group_id);
}

std::optional<std::string_view> role_text(const std::optional<CanvasGroupRole>& role) {
  if (!role) return std::nullopt;
  return to_text(*role);
}

}  // namespace

// Opens no transaction of its own. Callers must hold one, because the old items are deleted before
// the new ones are inserted, and a failed insert would otherwise leave a partial list.
Result<std::vector<CanvasGroupItem>> replace_group_items(db::DbConn& conn,
                                                         std::string_view project_id,
                                                         std::string_view group_id,
                                                         const std::vector<std::string>& node_ids) {
  // Holds views into node_ids, which outlives the set, so no id is copied.
  std::unordered_set<std::string_view> seen;
  for (const auto& id : node_ids) {
    if (!seen.insert(id).second) {
      return fail(canvas_error_from_text("group node list contains duplicates"));
    }
  }
  // The nodes are checked before the delete. A node that does not exist and one from another
  // project give the same error.
  for (const auto& id : node_ids) {
    auto owner = QV_TRY(conn.query_optional(
        "SELECT project_id FROM canvas_nodes WHERE id=?1",
        [](const db::Statement& s) { return s.get_text(0); }, id));
    if (!owner || *owner != project_id) {
      return fail(canvas_error(fmt::format("node {} does not belong to group project", id)));
    }
  }
  // The whole list is replaced, not merged, so an empty node_ids leaves the group with no items.
  QV_TRY(conn.execute("DELETE FROM canvas_group_items WHERE project_id=?1 AND group_id=?2",
                      project_id, group_id));
  std::vector<CanvasGroupItem> items;
  items.reserve(node_ids.size());
  for (std::size_t i = 0; i < node_ids.size(); ++i) {
    // The order of the list is the order in the group: for b, a the items are b with 0 and a with
    // 1.
    const auto ordinal = static_cast<std::int64_t>(i);
    QV_TRY(
        conn.execute("INSERT INTO canvas_group_items (project_id,group_id,node_id,ordinal) VALUES "
                     "(?1,?2,?3,?4)",
                     project_id, group_id, node_ids[i], ordinal));
    items.push_back({std::string(project_id), std::string(group_id), node_ids[i], ordinal});
  }
  return items;
}

Result<CanvasGroup> create_canvas_group(db::Database& db, const NewCanvasGroup& g,
                                        const std::vector<std::string>& node_ids,
                                        std::int64_t now) {
  QV_TRY(require_non_empty(g.id, "group id"));
  QV_TRY(require_non_empty(g.project_id, "project id"));
  QV_TRY(require_non_empty(g.name, "group name"));
  QV_TRY(validate_geometry(g.x, g.y, g.width, g.height));
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(touch_project_canvas(conn, g.project_id, now));
  // The time is bound once as ?10 and fills both created_at and updated_at, so a new group starts
  // with the two equal.
  QV_TRY(conn.execute(
      "INSERT INTO canvas_groups (id,project_id,name,role,x,y,width,height,z_index,created_at,"
      "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?10)",
      g.id, g.project_id, text::trim_white_space(g.name), role_text(g.role), g.x, g.y, g.width,
      g.height, g.z_index, now));
  // Comes after the group row, which the items refer to by id. A rejected node list takes the new
  // group down with it, since nothing is committed yet.
  QV_TRY(replace_group_items(conn, g.project_id, g.id, node_ids));
  // Returns the row as stored rather than the input, so the caller sees the trimmed name: " Set "
  // comes back as "Set".
  auto stored = QV_TRY(db::query_first(
      conn, "SELECT " + std::string(kCanvasGroupColumns) + " FROM canvas_groups WHERE id=?1",
      map_canvas_group_row, g.id));
  if (!stored) return fail(AppError::db(DbError::no_rows()));
  QV_TRY(tx.commit());
  return std::move(*stored);
}

Result<bool> update_canvas_group(db::Database& db, const CanvasGroup& g, std::int64_t now) {
  QV_TRY(validate_geometry(g.x, g.y, g.width, g.height));
  QV_TRY(require_non_empty(g.name, "group name"));
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  // Both ids must match, so a group cannot be changed through another project. Its node list is
  // not touched; set_canvas_group_items does that.
  const auto changed = QV_TRY(conn.execute(
      "UPDATE canvas_groups SET name=?3,role=?4,x=?5,y=?6,width=?7,height=?8,z_index=?9,"
      "updated_at=?10 WHERE id=?1 AND project_id=?2",
      g.id, g.project_id, text::trim_white_space(g.name), role_text(g.role), g.x, g.y, g.width,
      g.height, g.z_index, now));
  // Leaves before the project is touched, so a missing group does not mark the canvas as changed.
  if (changed == 0) return false;
  QV_TRY(touch_project_canvas(conn, g.project_id, now));
  QV_TRY(tx.commit());
  return true;
}

Result<std::vector<CanvasGroupItem>> set_canvas_group_items(
    db::Database& db, std::string_view group_id, const std::vector<std::string>& node_ids,
    std::int64_t now) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  // The project is taken from the group row, as the caller passes only the group id, and it is
  // then what the nodes are checked against.
  auto project = QV_TRY(group_project(conn, group_id));
  if (!project) return fail(AppError::not_found(fmt::format("canvas group {}", group_id)));
  auto items = QV_TRY(replace_group_items(conn, *project, group_id, node_ids));
  QV_TRY(touch_project_canvas(conn, *project, now));
  QV_TRY(tx.commit());
  return items;
}

Result<bool> delete_canvas_group(db::Database& db, std::string_view group_id, std::int64_t now) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  // Must be read before the delete, which removes the row that tells which project to touch. For
  // an unknown group nothing is touched and the result is false.
  auto project = QV_TRY(group_project(conn, group_id));
  const auto deleted = QV_TRY(conn.execute("DELETE FROM canvas_groups WHERE id=?1", group_id));
  if (project) QV_TRY(touch_project_canvas(conn, *project, now));
  QV_TRY(tx.commit());
  return deleted > 0;
}

}  // namespace qv::core::canvas
