/*
 * Turns database rows into canvas records, records into JSON text, and carries out the small
 * operations that canvas writers share. A row enters through its mapper, which reads columns by
 * fixed position and converts enumeration texts strictly. A record leaves through `append_record`,
 * driven by the record's own `json_record` table, either as a new string or appended to a caller's
 * buffer. `ensure_project_canvas` takes the lock and commits by itself, while the touch functions
 * work on a connection the caller already holds and leave the commit to it.
 */
#include "core/canvas/records.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <tuple>

#include "db/row_read.h"
#include "support/json_append.h"
#include "support/unicode.h"

namespace qv::core::canvas {
namespace {

using db::read_i64;
using db::read_opt_i64;
using db::read_opt_real;
using db::read_opt_text;
using db::read_real;
using db::read_text;

// The stored text of an enumeration column. An unknown text is reported at index 0 whatever
// the column: the UI and the tools match on that exact text.
template <class E>
Result<E> read_enum(const db::Statement& row, int col) {
  auto text = QV_TRY(read_text(row, col));
  if (auto v = from_text<E>(text)) return *v;
  // `E{}` only selects the `enum_label` overload; its value plays no part. A node kind stored as
  // "Asset" fails here with "invalid node kind: Asset", since the match is case-sensitive.
  return fail(
      db::conversion_error("Text", 0, fmt::format("invalid {}: {}", enum_label(E{}), text)));
}

template <class E>
Result<std::optional<E>> read_opt_enum(const db::Statement& row, int col) {
  // Only a null column means "no value". An empty or misspelled text goes on to `read_enum` and
  // fails, so a damaged role is never mistaken for an absent one.
  if (row.is_null(col)) return std::nullopt;
  return QV_TRY(read_enum<E>(row, col));
}

using json::append_record;

template <class T>
std::string record_text(const T& v) {
  std::string out;
  // Just a starting capacity that spares short records repeated growth; longer ones still grow the
  // string as needed.
  out.reserve(256);
  append_record(out, v);
  return out;
}

}  // namespace

// ---- mappers ----
Result<ProjectCanvas> map_project_canvas_row(const db::Statement& row) {
  // As in the other mappers, `QV_TRY` returns at the first column that fails, so a half-filled
  // record never reaches the caller.
  ProjectCanvas r;
  r.project_id = QV_TRY(read_text(row, 0));
  r.draft_json = QV_TRY(read_text(row, 1));
  r.created_at = QV_TRY(read_i64(row, 2));
  r.updated_at = QV_TRY(read_i64(row, 3));
  return r;
}

Result<CreativeThread> map_creative_thread_row(const db::Statement& row) {
  CreativeThread r;
  r.id = QV_TRY(read_text(row, 0));
  r.project_id = QV_TRY(read_text(row, 1));
  r.title = QV_TRY(read_text(row, 2));
  r.origin = QV_TRY(read_enum<ThreadOrigin>(row, 3));
  r.archived_at = QV_TRY(read_opt_i64(row, 4));
  r.created_at = QV_TRY(read_i64(row, 5));
  r.updated_at = QV_TRY(read_i64(row, 6));
  return r;
}

// The positions 0 to 15 follow `kCanvasNodeColumns`. A column added or moved there must be
// renumbered here too, because two neighbours of the same type, such as x and y, would swap
// without any error.
Result<CanvasNode> map_canvas_node_row(const db::Statement& row) {
  CanvasNode r;
  r.id = QV_TRY(read_text(row, 0));
  r.project_id = QV_TRY(read_text(row, 1));
  r.thread_id = QV_TRY(read_opt_text(row, 2));
  r.kind = QV_TRY(read_enum<CanvasNodeKind>(row, 3));
  r.asset_id = QV_TRY(read_opt_text(row, 4));
  r.role = QV_TRY(read_opt_enum<CanvasNodeRole>(row, 5));
  r.payload_json = QV_TRY(read_text(row, 6));
  r.x = QV_TRY(read_real(row, 7));
  r.y = QV_TRY(read_real(row, 8));
  r.width = QV_TRY(read_real(row, 9));
  r.height = QV_TRY(read_real(row, 10));
  r.z_index = QV_TRY(read_i64(row, 11));
  // The flag is stored as an integer; any value other than 0 counts as locked.
  r.position_locked = QV_TRY(read_i64(row, 12)) != 0;
  r.hidden_at = QV_TRY(read_opt_i64(row, 13));
  r.created_at = QV_TRY(read_i64(row, 14));
  r.updated_at = QV_TRY(read_i64(row, 15));
  return r;
}

Result<CanvasGroup> map_canvas_group_row(const db::Statement& row) {
  CanvasGroup r;
  r.id = QV_TRY(read_text(row, 0));
  r.project_id = QV_TRY(read_text(row, 1));
  r.name = QV_TRY(read_text(row, 2));
  r.role = QV_TRY(read_opt_enum<CanvasGroupRole>(row, 3));
  r.x = QV_TRY(read_real(row, 4));
  r.y = QV_TRY(read_real(row, 5));
  r.width = QV_TRY(read_real(row, 6));
  r.height = QV_TRY(read_real(row, 7));
  r.z_index = QV_TRY(read_i64(row, 8));
  r.created_at = QV_TRY(read_i64(row, 9));
  r.updated_at = QV_TRY(read_i64(row, 10));
  return r;
}

Result<CanvasGroupItem> map_canvas_group_item_row(const db::Statement& row) {
  CanvasGroupItem r;
  r.project_id = QV_TRY(read_text(row, 0));
  r.group_id = QV_TRY(read_text(row, 1));
  r.node_id = QV_TRY(read_text(row, 2));
  r.ordinal = QV_TRY(read_i64(row, 3));
  return r;
}

Result<CanvasEdge> map_canvas_edge_row(const db::Statement& row) {
  CanvasEdge r;
  r.id = QV_TRY(read_text(row, 0));
  r.project_id = QV_TRY(read_text(row, 1));
  // Read as required text, unlike a node's thread: an edge record has no way to express "no
  // thread".
  r.thread_id = QV_TRY(read_text(row, 2));
  r.from_node_id = QV_TRY(read_text(row, 3));
  r.to_node_id = QV_TRY(read_text(row, 4));
  r.kind = QV_TRY(read_enum<CanvasEdgeKind>(row, 5));
  r.ordinal = QV_TRY(read_i64(row, 6));
  r.created_at = QV_TRY(read_i64(row, 7));
  return r;
}

// The defaults in `CanvasView`, such as zoom 1, do not fill gaps here: each field is overwritten
// from the row, and only the three optional ones accept null.
Result<CanvasView> map_canvas_view_row(const db::Statement& row) {
  CanvasView r;
  r.project_id = QV_TRY(read_text(row, 0));
  r.pan_x = QV_TRY(read_real(row, 1));
  r.pan_y = QV_TRY(read_real(row, 2));
  r.zoom = QV_TRY(read_real(row, 3));
  r.source_panel_width = QV_TRY(read_opt_real(row, 4));
  r.active_node_id = QV_TRY(read_opt_text(row, 5));
  r.focused_thread_id = QV_TRY(read_opt_text(row, 6));
  r.view_mode = QV_TRY(read_enum<CanvasViewMode>(row, 7));
  r.timeline_scope = QV_TRY(read_enum<TimelineScope>(row, 8));
  r.updated_at = QV_TRY(read_i64(row, 9));
  return r;
}

Result<CanvasLocation> map_canvas_location_row(const db::Statement& row) {
  CanvasLocation r;
  r.project_id = QV_TRY(read_text(row, 0));
  // Column 1 is the node's own `id` column in `kCanvasLocationColumns`.
  r.node_id = QV_TRY(read_text(row, 1));
  r.thread_id = QV_TRY(read_opt_text(row, 2));
  return r;
}

// ---- writers ----
std::string serialize_project_canvas(const ProjectCanvas& v) { return record_text(v); }
std::string serialize_creative_thread(const CreativeThread& v) { return record_text(v); }
// `CanvasNode` declares its own `json_record`, hiding the inherited one, so the hidden, created
// and updated stamps are written as well.
std::string serialize_canvas_node(const CanvasNode& v) { return record_text(v); }
std::string serialize_canvas_group(const CanvasGroup& v) { return record_text(v); }
std::string serialize_group_item(const CanvasGroupItem& v) { return record_text(v); }
std::string serialize_canvas_edge(const CanvasEdge& v) { return record_text(v); }
std::string serialize_canvas_view(const CanvasView& v) { return record_text(v); }
std::string serialize_canvas_location(const CanvasLocation& v) { return record_text(v); }

std::string serialize_group_items(const std::vector<CanvasGroupItem>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The comma goes before each item but the first, so an empty list gives "[]".
    if (i) out += ',';
    append_record(out, items[i]);
  }
  out += ']';
  return out;
}

// The appending forms add to whatever `out` already holds; separators and enclosing brackets are
// the caller's job.
void append_project_canvas(std::string& out, const ProjectCanvas& v) { append_record(out, v); }
void append_creative_thread(std::string& out, const CreativeThread& v) { append_record(out, v); }
void append_canvas_node(std::string& out, const CanvasNode& v) { append_record(out, v); }
void append_canvas_group(std::string& out, const CanvasGroup& v) { append_record(out, v); }
void append_group_item(std::string& out, const CanvasGroupItem& v) { append_record(out, v); }
void append_canvas_edge(std::string& out, const CanvasEdge& v) { append_record(out, v); }
void append_canvas_view(std::string& out, const CanvasView& v) { append_record(out, v); }

// ---- operations ----
AppError canvas_error(std::string message) {
  return AppError::other("project canvas: " + std::move(message));
}

Result<void> require_non_empty(std::string_view value, std::string_view label) {
  // An empty project id, for example, gives "project canvas: project id must not be empty".
  if (text::is_blank(value)) return fail(canvas_error(fmt::format("{} must not be empty", label)));
  return {};
}

Result<ProjectCanvas> ensure_project_canvas(db::Database& db, std::string_view project_id) {
  QV_TRY(require_non_empty(project_id, "project id"));
  const std::int64_t now = db.clock().unix_seconds();
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  // Checked before the insert so that an unknown project yields NotFound rather than a database
  // error from the write.
  const bool exists =
      QV_TRY(tx.query_value<bool>("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)", project_id));
  if (!exists) return fail(AppError::not_found(fmt::format("project {}", project_id)));
  // `OR IGNORE` keeps an existing row's draft and stamps, which makes repeated calls harmless. A
  // new row gets the same time in both stamps, as `?2` is used twice.
  QV_TRY(tx.execute(
      "INSERT OR IGNORE INTO project_canvases (project_id,draft_json,created_at,updated_at) "
      "VALUES (?1,'{\"schema_version\":1}',?2,?2)",
      project_id, now));
  // Read back instead of built from the inserted values, since the row may be an older one with
  // its own draft. The query runs on the same connection, so it sees the insert before the commit.
  auto canvas = QV_TRY(db::query_first(conn,
                                       "SELECT project_id,draft_json,created_at,updated_at FROM "
                                       "project_canvases WHERE project_id=?1",
                                       map_project_canvas_row, project_id));
  if (!canvas) return fail(AppError::db(DbError::no_rows()));
  // Committed before the record is handed out, so a failed commit returns its error and no canvas.
  QV_TRY(tx.commit());
  return std::move(*canvas);
}

Result<void> touch_project_canvas(db::DbConn& conn, std::string_view project_id, std::int64_t now) {
  // The change count doubles as the existence test. SQLite counts matched rows even if the value
  // stays the same, so a second touch within one second still reports 1.
  const auto changed = QV_TRY(conn.execute(
      "UPDATE project_canvases SET updated_at=?2 WHERE project_id=?1", project_id, now));
  if (changed == 0) return fail(AppError::not_found(fmt::format("project canvas {}", project_id)));
  QV_TRY(conn.execute("UPDATE projects SET updated_at=?2 WHERE id=?1", project_id, now));
  return {};
}

Result<void> touch_thread_canvas(db::DbConn& conn, std::string_view project_id,
                                 std::string_view thread_id, std::int64_t now) {
  // Goes first so that a missing canvas row returns its error before the thread is stamped.
  QV_TRY(touch_project_canvas(conn, project_id, now));
  // The thread is matched by id alone, so the caller must pass one that belongs to `project_id`.
  // An id that matches no row changes nothing and still succeeds.
  QV_TRY(conn.execute("UPDATE creative_threads SET updated_at=?2 WHERE id=?1", thread_id, now));
  return {};
}

}  // namespace qv::core::canvas
