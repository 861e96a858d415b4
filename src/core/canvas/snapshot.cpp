/*
 * Reads everything one project's canvas holds and turns it into JSON, by two routes whose texts
 * have to match. One route collects the rows into a ProjectCanvasSnapshot that is serialized
 * later; the other streams each row straight into the output buffer. Both take the database lock,
 * read inside one transaction and bring back the stored paths of the assets on visible cards.
 * Those paths are looked up on disk only after the lock is released, which is why the missing ids
 * come last in the text. A change to the order or form of a member has to be made in both routes.
 */
#include "core/canvas/snapshot.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "db/row_read.h"
#include "support/json_value.h"

namespace qv::core::canvas {
namespace {

// The id settles the order of threads created at the same stamp, so repeated reads list them
// alike.
const std::string kThreadSql = "SELECT " + std::string(kCreativeThreadColumns) +
                               " FROM creative_threads WHERE project_id=?1 ORDER BY created_at,id";
const std::string kNodeSql =
    "SELECT " + std::string(kCanvasNodeColumns) +
    " FROM canvas_nodes WHERE project_id=?1 ORDER BY z_index,created_at,id";
const std::string kGroupSql =
    "SELECT " + std::string(kCanvasGroupColumns) +
    " FROM canvas_groups WHERE project_id=?1 ORDER BY z_index,created_at,id";
// Members are ordered by ordinal inside their group; node_id decides between equal ordinals.
constexpr std::string_view kGroupItemSql =
    "SELECT project_id,group_id,node_id,ordinal FROM canvas_group_items WHERE project_id=?1 "
    "ORDER BY group_id,ordinal,node_id";
constexpr std::string_view kCanvasRowSql =
    "SELECT project_id,draft_json,created_at,updated_at FROM project_canvases WHERE project_id=?1";
// The text lengths the reply is sized from: the cards' payloads dominate a large canvas.
constexpr std::string_view kSizeSql =
    "SELECT (SELECT count(*) FROM canvas_nodes WHERE project_id=?1), (SELECT "
    "total(length(CAST(payload_json AS BLOB))) FROM canvas_nodes WHERE project_id=?1), (SELECT "
    "count(*) FROM canvas_edges WHERE project_id=?1), (SELECT count(*) FROM canvas_group_items "
    "WHERE project_id=?1), (SELECT count(*) FROM creative_threads WHERE project_id=?1), (SELECT "
    "count(*) FROM canvas_groups WHERE project_id=?1)";
const std::string kEdgeSql =
    "SELECT " + std::string(kCanvasEdgeColumns) +
    " FROM canvas_edges WHERE project_id=?1 ORDER BY created_at,ordinal,id";

// The stored files of the assets on visible cards, to look for on disk once the lock is given up.
constexpr std::string_view kCardFilesSql =
    "SELECT DISTINCT a.id, a.store_path FROM canvas_nodes n JOIN assets a ON a.id=n.asset_id "
    "WHERE n.project_id=?1 AND n.hidden_at IS NULL AND a.store_path IS NOT NULL "
    "AND a.store_path<>'' ORDER BY a.id";

// One asset to look for: the path is what gets tested, the id is what gets reported.
struct CardFile {
  std::string asset_id;
  std::string path;
};

// Runs on the caller's locked connection, inside its transaction, so the files belong to the same
// state as the rows. The query leaves out null and empty paths, so an asset without a stored file
// is never reported as missing, and an asset shown on several cards comes back once.
Result<std::vector<CardFile>> card_files(db::DbConn& conn, std::string_view project_id) {
  return db::query_rows(
      conn, kCardFilesSql,
      [](const db::Statement& st) -> Result<CardFile> {
        return CardFile{QV_TRY(db::read_text(st, 0)), QV_TRY(db::read_text(st, 1))};
      },
      project_id);
}

// A file that cannot be looked at (no permission on its folder) is not called missing.
std::vector<std::string> missing_of(const std::vector<CardFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::error_code ec;
    const auto st = std::filesystem::status(std::filesystem::path(f.path), ec);
    // The file type is tested rather than ec: the non-throwing status() gives not_found for a path
    // that does not exist, while a failure to look gives another type and leaves the asset out.
    // Links are followed, so a link whose target is gone counts as missing.
    if (st.type() == std::filesystem::file_type::not_found) out.push_back(f.asset_id);
  }
  return out;
}

// Writes every row of `sql` (bound to the project) as one list, each row mapped and appended
// as soon as it is read: no list of records is kept.
template <class Map, class Append>
Result<void> stream_list(db::DbConn& conn, std::string& out, std::string_view key,
                         std::string_view sql, std::string_view project_id, Map map,
                         Append append) {
  // The leading comma needs an earlier member in the open object, so the canvas has to be written
  // before the first list. The key goes in unescaped and must be plain text.
  out += ",\"";
  out += key;
  out += "\":[";
  auto st = QV_TRY(conn.prepare_cached(sql));
  st.bind_all(project_id);
  bool first = true;
  // A failed step or mapping returns at once and leaves an unfinished list in out; write_rows
  // passes the error on and drops the buffer. Without rows the result is an empty array, not an
  // absent key.
  while (QV_TRY(st.step())) {
    if (!first) out += ',';
    first = false;
    append(out, QV_TRY(map(static_cast<const db::Statement&>(st))));
  }
  out += ']';
  return {};
}

// The in-memory counterpart of stream_list. Comma, key and brackets must stay the same in both, or
// the two routes would give different texts.
template <class T, class F>
void append_list(std::string& out, std::string_view key, const std::vector<T>& items, F append) {
  out += ",\"";
  out += key;
  out += "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append(out, items[i]);
  }
  out += ']';
}

void append_missing(std::string& out, const std::vector<std::string>& ids) {
  // Unlike the other lists, an empty one leaves no key behind, so a reader has to take an absent
  // key as "nothing missing".
  if (ids.empty()) return;
  append_list(out, "missingAssetIds", ids,
              [](std::string& o, const std::string& id) { json::append_quoted(o, id); });
}

// The snapshot's text length, near enough to write it into one buffer without regrowing: the
// records' texts (a JSON text inside a string gains an escape per quotation mark, about a
// quarter) plus what keys, numbers and stamps take per record.
std::size_t snapshot_bytes(const ProjectCanvasSnapshot& s) {
  // Multiplies before dividing, in whole numbers: 1000 bytes of JSON text count as 1000 * 5 / 4 =
  // 1250.
  auto escaped = [](const std::string& json_text) { return json_text.size() * 5 / 4; };
  auto opt = [](const std::optional<std::string>& t) { return t ? t->size() : 0; };
  // The flat 512 also has to cover the view, which is not counted below. An estimate that falls
  // short costs a regrowth of the buffer, not a wrong text.
  std::size_t bytes = 512 + escaped(s.canvas.draft_json) + s.canvas.project_id.size();
  for (const auto& t : s.threads) bytes += 200 + t.id.size() + t.project_id.size() + t.title.size();
  for (const auto& n : s.nodes) {
    bytes += 320 + n.id.size() + n.project_id.size() + opt(n.thread_id) + opt(n.asset_id) +
             escaped(n.payload_json);
  }
  for (const auto& g : s.groups) bytes += 240 + g.id.size() + g.project_id.size() + g.name.size();
  bytes += s.group_items.size() * 160;
  for (const auto& e : s.edges) {
    bytes += 180 + e.id.size() + e.project_id.size() + e.thread_id.size() + e.from_node_id.size() +
             e.to_node_id.size();
  }
  return bytes;
}

}  // namespace

// The collectors use the same queries that write_rows streams, so both routes share one sort
// order. Each is a statement of its own; a caller that needs lists agreeing with one another holds
// a transaction around them, as read_rows does.
Result<std::vector<CreativeThread>> collect_thread_rows(db::DbConn& conn,
                                                        std::string_view project_id) {
  return db::query_rows(conn, kThreadSql, map_creative_thread_row, project_id);
}

Result<std::vector<CanvasNode>> collect_node_rows(db::DbConn& conn, std::string_view project_id) {
  return db::query_rows(conn, kNodeSql, map_canvas_node_row, project_id);
}

Result<std::vector<CanvasGroup>> collect_group_rows(db::DbConn& conn, std::string_view project_id) {
  return db::query_rows(conn, kGroupSql, map_canvas_group_row, project_id);
}

Result<std::vector<CanvasGroupItem>> collect_group_item_rows(db::DbConn& conn,
                                                             std::string_view project_id) {
  return db::query_rows(conn, kGroupItemSql, map_canvas_group_item_row, project_id);
}

Result<std::vector<CanvasEdge>> collect_edge_rows(db::DbConn& conn, std::string_view project_id) {
  return db::query_rows(conn, kEdgeSql, map_canvas_edge_row, project_id);
}

// An absent row becomes a no_rows error instead of an empty optional. The snapshot routes have to
// tell it from a real failure, while upsert_canvas_view, which has just written the row, can pass
// it on as an error.
Result<CanvasView> get_canvas_view(db::DbConn& conn, std::string_view project_id) {
  auto view = QV_TRY(db::query_first(
      conn,
      "SELECT project_id,pan_x,pan_y,zoom,source_panel_width,active_node_id,focused_thread_id,"
      "view_mode,timeline_scope,updated_at FROM canvas_views WHERE project_id=?1",
      map_canvas_view_row, project_id));
  if (!view) return fail(AppError::db(DbError::no_rows()));
  return std::move(*view);
}

namespace {

Result<ProjectCanvasSnapshot> read_rows(db::Database& db, std::string_view project_id,
                                        std::vector<CardFile>& files) {
  auto conn = db.lock();
  // Declared after conn and therefore destroyed before it, so an early return ends the transaction
  // while the lock is still held.
  auto tx = QV_TRY(conn.transaction());
  auto canvas = QV_TRY(db::query_first(conn, kCanvasRowSql, map_project_canvas_row, project_id));
  if (!canvas) return fail(AppError::not_found(fmt::format("project canvas {}", project_id)));
  ProjectCanvasSnapshot s;
  s.canvas = std::move(*canvas);
  s.threads = QV_TRY(collect_thread_rows(conn, project_id));
  s.nodes = QV_TRY(collect_node_rows(conn, project_id));
  s.groups = QV_TRY(collect_group_rows(conn, project_id));
  s.group_items = QV_TRY(collect_group_item_rows(conn, project_id));
  s.edges = QV_TRY(collect_edge_rows(conn, project_id));
  auto view = get_canvas_view(conn, project_id);
  // A project without a saved view is a normal case and leaves s.view empty; other errors end the
  // read. db_error() is tested first because the error need not come from the database.
  if (view) {
    s.view = std::move(*view);
  } else if (!(view.error().db_error() && view.error().db_error()->is_no_rows())) {
    return fail(std::move(view).error());
  }
  files = QV_TRY(card_files(conn, project_id));
  QV_TRY(tx.commit());
  return s;
}

}  // namespace

Result<ProjectCanvasSnapshot> read_project_canvas_snapshot(db::Database& db,
                                                           std::string_view project_id) {
  std::vector<CardFile> files;
  auto s = QV_TRY(read_rows(db, project_id, files));
  // read_rows has returned and released the lock by now, so a slow disk does not hold up other
  // users of the database.
  s.missing_asset_ids = missing_of(files);
  return s;
}

std::string serialize_project_canvas_snapshot(const ProjectCanvasSnapshot& s) {
  std::string out;
  out.reserve(snapshot_bytes(s));
  out += "{\"canvas\":";
  append_project_canvas(out, s.canvas);
  append_list(out, "threads", s.threads, append_creative_thread);
  append_list(out, "nodes", s.nodes, append_canvas_node);
  append_list(out, "groups", s.groups, append_canvas_group);
  append_list(out, "groupItems", s.group_items, append_group_item);
  append_list(out, "edges", s.edges, append_canvas_edge);
  out += ",\"view\":";
  if (s.view) {
    append_canvas_view(out, *s.view);
  } else {
    out += "null";
  }
  append_missing(out, s.missing_asset_ids);
  out += '}';
  return out;
}

namespace {

// The snapshot's text up to its closing brace, and the card files to look for, under one lock.
Result<std::string> write_rows(db::Database& db, std::string_view project_id,
                               std::vector<CardFile>& files) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  auto canvas = QV_TRY(db::query_first(conn, kCanvasRowSql, map_project_canvas_row, project_id));
  if (!canvas) return fail(AppError::not_found(fmt::format("project canvas {}", project_id)));
  std::string out;
  {
    // The enclosing block ends the size statement before the lists are streamed.
    auto size = QV_TRY(conn.prepare_cached(kSizeSql));
    size.bind_all(project_id);
    if (QV_TRY(size.step())) {
      // The columns are nodes, payload bytes, edges, group items, threads and groups, in that
      // order. SQLite's total() gives a floating value, and 0.0 where sum() would give NULL for no
      // rows, hence the read as double. For 100 nodes with 50000 payload bytes the node part is
      // 48000 + 62500 bytes.
      auto n = [&](int i) { return static_cast<std::size_t>(size.get_double(i)); };
      // Per record somewhat above what snapshot_bytes counts with ids of 26 bytes, so that a
      // canvas of long ids still fits without regrowing.
      out.reserve(512 + canvas->draft_json.size() * 5 / 4 + n(0) * 480 + n(1) * 5 / 4 + n(2) * 310 +
                  n(3) * 160 + n(4) * 260 + n(5) * 300);
    }
  }
  out += "{\"canvas\":";
  append_project_canvas(out, *canvas);
  QV_TRY(stream_list(conn, out, "threads", kThreadSql, project_id, map_creative_thread_row,
                     append_creative_thread));
  QV_TRY(stream_list(conn, out, "nodes", kNodeSql, project_id, map_canvas_node_row,
                     append_canvas_node));
  QV_TRY(stream_list(conn, out, "groups", kGroupSql, project_id, map_canvas_group_row,
                     append_canvas_group));
  QV_TRY(stream_list(conn, out, "groupItems", kGroupItemSql, project_id, map_canvas_group_item_row,
                     append_group_item));
  QV_TRY(stream_list(conn, out, "edges", kEdgeSql, project_id, map_canvas_edge_row,
                     append_canvas_edge));
  out += ",\"view\":";
  auto view = get_canvas_view(conn, project_id);
  if (view) {
    append_canvas_view(out, *view);
  } else if (view.error().db_error() && view.error().db_error()->is_no_rows()) {
    out += "null";
  } else {
    return fail(std::move(view).error());
  }
  files = QV_TRY(card_files(conn, project_id));
  QV_TRY(tx.commit());
  // The object is still open here: the caller adds the missing ids, if there are any, and then the
  // closing brace.
  return out;
}

}  // namespace

Result<std::string> write_project_canvas_snapshot(db::Database& db, std::string_view project_id) {
  std::vector<CardFile> files;
  auto out = QV_TRY(write_rows(db, project_id, files));
  append_missing(out, missing_of(files));
  out += '}';
  return out;
}

}  // namespace qv::core::canvas
