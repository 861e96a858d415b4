/*
 * Settles which card a new turn continues from and writes x and y for cards that have just been
 * inserted. The two lookups only read; the two placement routines read obstacles and then update
 * the rows. Both placement routines receive the ids of the new reference cards and leave those
 * rows out of what they read, because they already exist but their stored positions do not count
 * yet. No function here commits, so updates made before an error stay in the caller's transaction
 * for the caller to settle.
 */
#include "core/canvas/card_layout.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/canvas/nodes.h"

namespace qv::core::canvas {

namespace {

struct Box {
  double x, y, w, h;
};

// Cells tried before a card is put down where the search stands; only reachable with
// coordinates so large that the row step no longer moves y.
constexpr int kMaxCellsTried = 100'000;

// The ids are bound as one JSON array that json_each unpacks in SQL, so the statement text is the
// same for every list length. An empty list becomes [] and excludes nothing.
std::string id_list_json(const std::vector<std::string>& ids) { return nlohmann::json(ids).dump(); }

// Reads by column position, so both halves of a UNION must select x, y, width, height in this
// order.
Box map_box(const db::Statement& s) {
  return Box{s.get_double(0), s.get_double(1), s.get_double(2), s.get_double(3)};
}

// Two boxes block each other when they are less than 32 apart on both axes. The comparisons are
// strict, so a gap of exactly 32 is free: beside an obstacle at x 0 with width 190, a cell at x
// 222 passes and one at 221 does not.
bool cell_blocked(const std::vector<Box>& obstacles, double x, double y, double w, double h) {
  for (const auto& o : obstacles) {
    if (o.x + o.w + 32 > x && x + w + 32 > o.x && o.y + o.h + 32 > y && y + h + 32 > o.y) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Missing and hidden cards both come back as not found, while a wrong project, thread or kind is a
// canvas error. Ownership is tested before visibility, so a hidden card of another project is
// reported as belonging to another project.
Result<CanvasNode> check_parent_node(db::DbConn& conn, std::string_view project_id,
                                     std::string_view thread_id, std::string_view parent_node_id) {
  const std::string id(parent_node_id);
  QV_TRY(require_non_empty(id, "parent node id"));
  auto node = QV_TRY(get_canvas_node(conn, id));
  if (!node) return fail(AppError::not_found("canvas parent node " + id));
  if (node->project_id != project_id) {
    return fail(canvas_error("parent node " + id + " belongs to another project"));
  }
  if (!node->thread_id || *node->thread_id != thread_id) {
    return fail(canvas_error("parent node " + id + " belongs to another creative thread"));
  }
  if (node->hidden_at) return fail(AppError::not_found("visible canvas parent node " + id));
  // An asset card without a role is refused just like one in the reference role.
  const bool continuable = node->kind == CanvasNodeKind::kAsset && node->role &&
                           *node->role != CanvasNodeRole::kReference;
  if (!continuable) {
    return fail(
        canvas_error("parent node " + id + " must be an output, intermediate, or final asset"));
  }
  return std::move(*node);
}

// LIMIT 2 is enough to tell one match from several, and several is an error rather than a silent
// choice of the newest. The unary plus in +thread_id keeps SQLite from using an index for that
// term.
Result<std::optional<std::string>> find_continuation_node(db::DbConn& conn,
                                                          std::string_view project_id,
                                                          std::string_view thread_id,
                                                          std::string_view asset_id) {
  // Found through the picture's own cards: the thread's order index would walk every card of
  // the thread (a back-fill merges thousands into one) to reach the newest few of this picture.
  const auto rows = QV_TRY(conn.query_all(
      "SELECT id FROM canvas_nodes WHERE project_id=?1 AND +thread_id=?2 AND asset_id=?3 AND "
      "role IN ('output','intermediate','final') AND hidden_at IS NULL ORDER BY created_at DESC,id "
      "DESC LIMIT 2",
      [](const db::Statement& s) { return s.get_text(0); }, project_id, thread_id, asset_id));
  if (rows.empty()) return std::nullopt;
  if (rows.size() == 1) return rows.front();
  return fail(canvas_error("asset " + std::string(asset_id) +
                           " matches multiple visible continuation nodes in project " +
                           std::string(project_id) + " thread " + std::string(thread_id) +
                           "; use an exact node id"));
}

// Works in four steps: the base point, the sizes of the new cards, one read of the obstacles, then
// a walk over the cells in list order. The obstacles are read only once, so the list in memory
// must be kept up to date while cards are placed.
Result<void> place_new_reference_cards(db::DbConn& conn, std::string_view project_id,
                                       std::string_view anchor_node_id,
                                       const std::vector<std::string>& new_reference_ids,
                                       bool prefer_agent_card) {
  // Comes before the anchor is read, so an empty list succeeds even when the anchor is gone.
  if (new_reference_ids.empty()) return {};
  auto anchor = QV_TRY(get_canvas_node(conn, anchor_node_id));
  if (!anchor) return fail(canvas_error("missing reference anchor"));

  double bx = anchor->x;
  double by = anchor->y + anchor->height;
  if (prefer_agent_card) {
    auto agent_id = QV_TRY(conn.query_optional(
        "SELECT n.id FROM canvas_edges e JOIN canvas_nodes n ON n.id=e.to_node_id WHERE "
        "e.from_node_id=?1 AND n.project_id=?2 AND n.thread_id=?3 AND n.kind='agent_group' AND "
        "n.hidden_at IS NULL",
        [](const db::Statement& s) { return s.get_text(0); }, anchor->id, project_id,
        anchor->thread_id));
    if (agent_id) {
      auto card = QV_TRY(get_canvas_node(conn, *agent_id));
      if (!card) return fail(canvas_error("missing Agent card"));
      bx = card->x;
      by = card->y + card->height;
    } else {
      // Stands in for the bottom-left of an Agent card that is not there: an anchor at (100, 200)
      // gives the base point (432, 366), and the first row then starts at y 406.
      bx = anchor->x + 332;
      by = anchor->y - 18 + 184;
    }
  }

  std::vector<CanvasNode> cards;
  cards.reserve(new_reference_ids.size());
  // Needed before the obstacle query, because the widest card decides how far the third column can
  // reach.
  double widest = 0;
  for (const auto& id : new_reference_ids) {
    auto card = QV_TRY(get_canvas_node(conn, id));
    if (!card) return fail(canvas_error("missing new reference"));
    widest = std::max(widest, card->width);
    cards.push_back(std::move(*card));
  }

  double y = by + 40;
  // The cells tried lie in three columns from bx and below y; only what reaches into that band
  // can block one (the bounds are a point wider than the test, which decides). Reading every
  // card of the project made each placement cost the size of the canvas.
  const double left = bx - 33;
  // 460 is two column steps of 230. With bx 100 and a widest card of 190 the band runs from 67 to
  // 783. It has no lower bound, since the search may go down as far as it must.
  const double right = bx + 460 + widest + 33;
  const double top = y - 33;
  // Grouped cards are left out because the box of their group, read by the second half, stands for
  // them.
  auto obstacles = QV_TRY(conn.query_all(
      "SELECT x,y,width,height FROM canvas_nodes WHERE project_id=?1 AND hidden_at IS NULL AND "
      "x + width > ?3 AND x < ?4 AND y + height > ?5 AND "
      "id NOT IN (SELECT value FROM json_each(?2)) AND id NOT IN (SELECT node_id FROM "
      "canvas_group_items WHERE project_id=?1) UNION ALL SELECT x,y,width,height FROM "
      "canvas_groups WHERE project_id=?1 AND x + width > ?3 AND x < ?4 AND y + height > ?5",
      map_box, project_id, id_list_json(new_reference_ids), left, right, top));

  int column = 0;
  double row_height = 0;
  // Moves to the next cell, wrapping after the third column. A wrap uses up row_height, so it must
  // be raised before each call: cards 142, 272 and 180 high in one row put the next row 312 lower.
  auto advance = [&] {
    if (column == 2) {
      y = y + row_height + 40;
      column = 0;
      row_height = 0;
    } else {
      ++column;
    }
  };
  // The cell position carries over from card to card, so a cell skipped for one card is not tried
  // again for a later, smaller one.
  for (const auto& card : cards) {
    const std::string& id = card.id;
    const double w = card.width;
    const double h = card.height;
    double x = bx + 230 * column;
    for (int tried = 0; tried < kMaxCellsTried && cell_blocked(obstacles, x, y, w, h); ++tried) {
      // A card counts toward the row height even where it did not fit; otherwise a fully blocked
      // row would move y down by only 40.
      row_height = std::max(row_height, h);
      advance();
      x = bx + 230 * column;
    }
    QV_TRY(conn.execute("UPDATE canvas_nodes SET x=?2,y=?3 WHERE id=?1", id, x, y));
    // The query left this card out as new, so it has to be added here for later cards to avoid it.
    // A card 300 wide, for example, blocks the next column, which starts only 230 further on.
    obstacles.push_back(Box{x, y, w, h});
    row_height = std::max(row_height, h);
    advance();
  }
  return {};
}

// Fixes x once from the sources and then only moves y downward. New references do not count as
// sources, so a prompt fed by them alone stays where it is.
Result<void> stack_prompt_beside_sources(db::DbConn& conn, std::string_view project_id,
                                         std::string_view prompt_node_id,
                                         const std::vector<std::string>& new_reference_ids) {
  const std::string new_ids = id_list_json(new_reference_ids);
  const auto sources = QV_TRY(conn.query_all(
      "SELECT COALESCE(g.x,n.x),COALESCE(g.y,n.y),COALESCE(g.width,n.width) FROM canvas_edges e "
      "JOIN canvas_nodes n ON n.id=e.from_node_id LEFT JOIN canvas_group_items i ON "
      "i.node_id=n.id LEFT JOIN canvas_groups g ON g.id=i.group_id WHERE e.to_node_id=?1 AND "
      "n.hidden_at IS NULL AND n.id NOT IN (SELECT value FROM json_each(?2))",
      [](const db::Statement& s) {
        // Height is left at 0 because only the right edge and the top of a source are used.
        return Box{s.get_double(0), s.get_double(1), s.get_double(2), 0};
      },
      prompt_node_id, new_ids));
  if (sources.empty()) return {};
  // Takes the rightmost edge and the topmost y, possibly from different sources: right edges 190
  // and 500 with tops 300 and 100 give a start at (572, 100).
  double x = sources.front().x + sources.front().w;
  double y = sources.front().y;
  for (const auto& s : sources) {
    x = std::max(x, s.x + s.w);
    y = std::min(y, s.y);
  }
  x += 72;
  // Each pass finds the lowest bottom among everything that touches the band and jumps 40 below
  // it, then asks again because other cards may lie there. From y 100, a card spanning 150 to 400
  // moves the prompt to 440. The jump must stay at least 32, the gap the query demands, or the
  // same card would match again.
  while (true) {
    // `x + width > ...` only narrows the cards to those right of the spot through the right-edge
    // index (with room for rounding); the outer test decides.
    auto bottom = QV_TRY(conn.query_value<std::optional<double>>(
        "SELECT MAX(y+height) FROM (SELECT x,y,width,height FROM canvas_nodes WHERE project_id=?1 "
        "AND hidden_at IS NULL AND x + width > ?3 - 33 - abs(?3) * 1e-9 AND id<>?2 AND id NOT IN "
        "(SELECT value FROM json_each(?5)) AND id "
        "NOT IN (SELECT node_id FROM canvas_group_items WHERE project_id=?1) UNION ALL SELECT "
        "x,y,width,height FROM canvas_groups WHERE project_id=?1) WHERE x < ?3+620 AND "
        "x+width+32 > ?3 AND y < ?4+184 AND y+height+32 > ?4",
        project_id, prompt_node_id, x, y, new_ids));
    // MAX over no rows is NULL, which means that the band is free.
    if (!bottom) break;
    const double next = *bottom + 40;
    if (next <= y) break;  // cannot move further down at this magnitude
    y = next;
  }
  QV_TRY(conn.execute("UPDATE canvas_nodes SET x=?2,y=?3 WHERE id=?1", prompt_node_id, x, y));
  return {};
}

}  // namespace qv::core::canvas
