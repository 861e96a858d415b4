/*
 * Stores a project that existed only in the page, in a form that can be repeated. Both public
 * overloads settle the folder path and pass it to materialize_rows, which checks the input, then
 * writes project, canvas, threads, nodes and view in one transaction. Rows are inserted with
 * INSERT OR IGNORE and read back, or compared by insert_canvas_node, so a repeat with other
 * content fails instead of passing unnoticed. A failure before the commit leaves none of the rows
 * behind.
 */
#include "core/canvas/materialize.h"

#include <fmt/format.h>

#include "core/canvas/canvas_row.h"
#include "core/canvas/nodes.h"
#include "core/canvas/views.h"
#include "core/file_workspace/project_folders.h"
#include "db/row_read.h"
#include "support/unicode.h"

namespace qv::core::canvas {
namespace {

// Nodes, threads and view carry their own project id, and the inserts below use that id, not the
// one in m.value. Without this check one call could write rows into a second project.
Result<void> check_ownership(const CanvasMaterialization& m) {
  const std::string& project = m.value.project_id;
  for (const auto& node : m.nodes) {
    if (node.project_id != project) {
      return fail(canvas_error_from_text("initial node belongs to another project"));
    }
  }
  for (const auto& thread : m.threads) {
    if (thread.project_id != project) {
      return fail(canvas_error_from_text("initial thread belongs to another project"));
    }
  }
  if (m.view && m.view->project_id != project) {
    return fail(canvas_error_from_text("initial view belongs to another project"));
  }
  return {};
}

Result<void> insert_project(db::DbConn& conn, const ProjectCanvasMaterializeInput& v,
                            std::string_view name, const std::string& folder, std::int64_t now) {
  // One time, ?5, fills created_at, updated_at and last_opened_at. On a repeat the existing row
  // stays whole, times included.
  QV_TRY(conn.execute(
      "INSERT OR IGNORE INTO projects (id,name,workspace_path,workspace_key,created_at,kind,"
      "title_source,updated_at,last_opened_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?5,?5)",
      v.project_id, name, folder, v.workspace_key, now, v.kind, json::enum_text(v.title_source)));
  // A workspace key taken by another project leaves no row here: the no-rows error stands.
  const auto stored =
      QV_TRY(conn.query_value<std::string>("SELECT name FROM projects WHERE id=?1", v.project_id));
  // Only the title is compared, and the name passed in is already trimmed: a repeat with " Poster
  // " matches a stored "Poster", while "Flyer" is refused. A different kind or folder path goes
  // unreported and the stored one stays.
  if (stored != name) {
    return fail(
        canvas_error(fmt::format("project {} already exists with another title", v.project_id)));
  }
  return {};
}

Result<void> insert_thread(db::DbConn& conn, const NewCreativeThread& t, std::int64_t now) {
  QV_TRY(require_non_empty(t.id, "thread id"));
  QV_TRY(require_non_empty(t.title, "thread title"));
  // Trimmed once and used for both the insert and the comparison; comparing the raw title would
  // refuse a repeat that has outer spaces.
  const std::string_view title = text::trim_white_space(t.title);
  QV_TRY(conn.execute(
      "INSERT OR IGNORE INTO creative_threads (id,project_id,title,origin,created_at,updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?5)",
      t.id, t.project_id, title, to_text(t.origin), now));
  // The insert does not tell whether it made a row or met an existing id, so the stored row is
  // compared in both cases. Times are left out, since a repeat comes with a later now.
  const auto same = QV_TRY(conn.query_row(
      "SELECT project_id,title,origin FROM creative_threads WHERE id=?1",
      [&](const db::Statement& s) {
        return s.get_text(0) == t.project_id && s.get_text(1) == title &&
               s.get_text(2) == to_text(t.origin);
      },
      t.id));
  if (!same) {
    return fail(
        canvas_error(fmt::format("stable thread id {} replayed with different content", t.id)));
  }
  return {};
}

// The folder arrives as an argument because the two callers obtain it differently.
Result<ProjectCanvas> materialize_rows(db::Database& db, const CanvasMaterialization& m,
                                       const std::string& folder, std::int64_t now) {
  const auto& v = m.value;
  QV_TRY(require_non_empty(v.name, "project name"));
  QV_TRY(require_non_empty(v.workspace_key, "workspace key"));
  QV_TRY(require_non_empty(v.kind, "project kind"));
  QV_TRY(check_draft_schema(v.draft_json));
  QV_TRY(check_ownership(m));

  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(insert_project(conn, v, text::trim_white_space(v.name), folder, now));
  // An existing canvas row keeps its draft and times.
  QV_TRY(conn.execute(
      "INSERT OR IGNORE INTO project_canvases (project_id,draft_json,created_at,updated_at) "
      "VALUES (?1,?2,?3,?3)",
      v.project_id, v.draft_json, now));
  // Threads go in before nodes, because a node's thread_id may name one of them.
  for (const auto& thread : m.threads) QV_TRY(insert_thread(conn, thread, now));
  for (const auto& node : m.nodes) QV_TRY(insert_canvas_node(conn, node, now));
  if (m.view) QV_TRY(upsert_canvas_view(conn, *m.view, now));
  // Read back, not built from the input, since an earlier canvas row may hold another draft and
  // older times.
  auto canvas = QV_TRY(db::query_first(
      conn,
      "SELECT project_id,draft_json,created_at,updated_at FROM project_canvases WHERE "
      "project_id=?1",
      map_project_canvas_row, v.project_id));
  if (!canvas) return fail(AppError::db(DbError::no_rows()));
  QV_TRY(tx.commit());
  return std::move(*canvas);
}

}  // namespace

Result<ProjectCanvas> materialize_project_canvas(db::Database& db,
                                                 file_workspace::FileWorkspaceState& workspace,
                                                 const CanvasMaterialization& m, std::int64_t now) {
  const auto& v = m.value;
  const auto folder_path =
      QV_TRY(file_workspace::ensure_project_workspace_folder(workspace, v.project_id, v.name));
  // A path may hold characters that are not valid UTF-8, so it is converted before it becomes
  // database text; the input's own workspace_path is not used here.
  return materialize_rows(db, m, text::to_valid_utf8_lossy(folder_path.string()), now);
}

Result<ProjectCanvas> materialize_project_canvas(db::Database& db, const CanvasMaterialization& m,
                                                 std::int64_t now) {
  // Checked here so that these errors come ahead of the workspace key, kind and draft errors from
  // materialize_rows.
  QV_TRY(require_non_empty(m.value.project_id, "project id"));
  QV_TRY(require_non_empty(m.value.name, "project name"));
  QV_TRY(require_non_empty(m.value.workspace_path, "workspace path"));
  return materialize_rows(db, m, m.value.workspace_path, now);
}

}  // namespace qv::core::canvas
