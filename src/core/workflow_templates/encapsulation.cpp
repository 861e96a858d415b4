/*
 * Encapsulation runs as one pass over two stores: canvas rows read by SQL, and workflow nodes held
 * in the project's JSON document. Both are flattened into one candidate list, which supplies the
 * selection, its padded rectangle and the obstacles that decide a horizontal shift. The same shift
 * is then applied to member rows, member workflow nodes and the new container. Everything that can
 * refuse the selection comes before the first write, while a template refusal comes later and
 * relies on the still uncommitted transaction.
 */
#include "core/workflow_templates/encapsulation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/canvas_workflow/document.h"
#include "core/workflow_templates/template_document.h"
#include "core/workflow_templates/template_library.h"
#include "db/row_read.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::workflow_templates {
namespace {

using Json = nlohmann::json;

// The top padding is twice that of the other three sides, so the container reaches further above
// its cards than beside or below them.
constexpr double kPadSide = 32;
constexpr double kPadTop = 64;
constexpr double kShiftGap = 80;
constexpr double kDefaultWidth = 320;
constexpr double kDefaultHeight = 400;
constexpr double kMaxCoordinate = 10'000'000.0;

// Position and size of one card, whichever store it came from, so that the geometry steps need not
// tell rows from workflow nodes.
struct Item {
  std::string id;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct CanvasRow {
  std::string id;
  std::string kind;
  std::string payload_text;
  std::optional<Json> payload;  // parsed for notes
  Item item;
};

// A row whose payload was not parsed counts as no section; the contains test must come first
// because indexing a const object with a missing key is undefined.
bool is_section(const std::optional<Json>& payload) {
  return payload && payload->is_object() && payload->contains("note_type") &&
         (*payload)["note_type"] == "section";
}

// NaN and infinity are refused, as is a magnitude of exactly 10,000,000; width and height must
// also be above zero.
bool bounds_ok(const ContainerBounds& b) {
  for (double v : {b.x, b.y, b.width, b.height}) {
    if (!std::isfinite(v) || std::fabs(v) >= kMaxCoordinate) return false;
  }
  return b.width > 0 && b.height > 0;
}

bool active_run(const Json& run) {
  return run.is_object() && run.contains("status") &&
         (run["status"] == "running" || run["status"] == "waiting");
}

// Looks in both the "runs" array and the single "run" object, since a document may hold either;
// one active entry is enough.
bool has_active_workflow_run(const Json& document) {
  if (!document.is_object()) return false;
  if (auto runs = document.find("runs"); runs != document.end() && runs->is_array()) {
    for (const auto& r : *runs) {
      if (active_run(r)) return true;
    }
  }
  auto run = document.find("run");
  return run != document.end() && active_run(*run);
}

Result<std::string> compact(const Json& value) {
  auto text = json::write_compact(value);
  if (!text) return fail(app_error_from_json(text.error()));
  return std::move(*text);
}

}  // namespace

// The revision test, the reads and all the writes share one connection lock and one transaction,
// and a return before the commit abandons the writes made so far.
Result<EncapsulateReply> workflow_encapsulate_body(db::Database& db,
                                                   const EncapsulateRequest& request) {
  const auto& members = request.members;
  const auto name_length = text::scalar_count(request.name);
  // The set serves the membership tests below and also exposes duplicates: members a, b, a give a
  // set of 2 against a list of 3, which is refused.
  std::unordered_set<std::string> member_set(members.begin(), members.end());
  if (members.empty() || members.size() > kMaxMembers || text::is_blank(request.name) ||
      name_length > 120 || member_set.size() != members.size() ||
      !std::all_of(request.bounds.begin(), request.bounds.end(), bounds_ok)) {
    return fail(workflow_template_format_error());
  }

  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  auto stored = QV_TRY(conn.query_optional(
      "SELECT revision,document_json FROM canvas_workflows WHERE project_id=?1",
      [](const db::Statement& s) { return std::make_pair(s.get_i64(0), s.get_text(1)); },
      request.project_id));
  // A project with no stored workflow counts as revision 0, so its first encapsulation must be
  // requested with revision 0.
  if ((stored ? stored->first : 0) != request.revision) {
    return fail(AppError::other("画板已变化，请重新打开封装面板"));
  }
  Json document = stored ? QV_TRY(json::parse_json_result(stored->second))
                         : canvas_workflow::default_workflow_document();
  if (has_active_workflow_run(document)) {
    return fail(AppError::other("请先停止当前运行的工作流再封装"));
  }

  std::vector<CanvasRow> rows;
  {
    // Hidden nodes are left out, and nodes inside a group are represented by their group alone.
    // Groups get the kind 'group' and an empty payload so that both tables fit one row shape.
    auto st = QV_TRY(conn.prepare_cached(
        "SELECT id,kind,payload_json,x,y,width,height FROM canvas_nodes WHERE project_id=?1 AND "
        "hidden_at IS NULL AND id NOT IN (SELECT node_id FROM canvas_group_items WHERE "
        "project_id=?1) UNION ALL SELECT id,'group','{}',x,y,width,height FROM canvas_groups "
        "WHERE project_id=?1"));
    st.bind(1, std::string_view(request.project_id));
    while (QV_TRY(st.step())) {
      CanvasRow row;
      row.id = QV_TRY(db::read_text(st, 0));
      row.kind = QV_TRY(db::read_text(st, 1));
      row.payload_text = QV_TRY(db::read_text(st, 2));
      row.item = {row.id, QV_TRY(db::read_real(st, 3)), QV_TRY(db::read_real(st, 4)),
                  QV_TRY(db::read_real(st, 5)), QV_TRY(db::read_real(st, 6))};
      rows.push_back(std::move(row));
    }
  }
  std::vector<Item> candidates;
  for (auto& row : rows) {
    if (row.kind == "note") {
      // Every visible note outside a group is parsed, member or not, so one unreadable note
      // payload stops the whole operation.
      row.payload = QV_TRY(json::parse_json_result(row.payload_text));
      if (is_section(row.payload)) {
        if (member_set.contains(row.id)) {
          return fail(AppError::other("请选择容器内的卡片，暂不支持容器嵌套"));
        }
        // Sections never become candidates, so an existing container neither blocks the new one
        // nor pushes it aside.
        continue;
      }
    }
    candidates.push_back(row.item);
  }

  // Only width and height are taken from these bounds, and only for workflow nodes; positions come
  // from the stored data. With a repeated id the first entry wins.
  std::unordered_map<std::string, const ContainerBounds*> sizes;
  for (const auto& b : request.bounds) sizes.emplace(b.id, &b);
  if (!document.is_object() || !document.contains("nodes") || !document["nodes"].is_array()) {
    return fail(workflow_template_format_error());
  }
  // Text nodes are not candidates, but a text node sharing its id with a selected card would still
  // be reached by the shift loop over the document, which needs a numeric x.
  bool unshiftable_member = false;
  for (const auto& node : document["nodes"]) {
    if (!node.is_object() || !node.contains("id") || !node["id"].is_string()) {
      return fail(workflow_template_format_error());
    }
    const auto id = node["id"].get<std::string>();
    const bool text_node = node.contains("kind") && node["kind"] == "text";
    if (text_node) {
      if (member_set.contains(id) && !(node.contains("x") && node["x"].is_number())) {
        unshiftable_member = true;
      }
      continue;
    }
    if (!node.contains("x") || !node["x"].is_number() || !node.contains("y") ||
        !node["y"].is_number()) {
      return fail(workflow_template_format_error());
    }
    Item item{id, node["x"].get<double>(), node["y"].get<double>(), kDefaultWidth, kDefaultHeight};
    if (auto it = sizes.find(id); it != sizes.end()) {
      item.width = it->second->width;
      item.height = it->second->height;
    }
    candidates.push_back(item);
  }

  // These pointers refer into candidates, which must not grow from here on.
  std::vector<const Item*> selection;
  for (const auto& c : candidates) {
    if (member_set.contains(c.id)) selection.push_back(&c);
  }
  // A member that was deleted, hidden or moved into a group matches no candidate and leaves the
  // count short.
  if (selection.size() != members.size()) {
    return fail(AppError::other("选中的卡片已不存在，请重新框选"));
  }
  // A member naming a text node has no position to shift: refuse before anything is written.
  if (unshiftable_member) return fail(workflow_template_format_error());

  // The infinities are always replaced, because members is not empty and the selection has just
  // been matched against it.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double min_x = kInf, min_y = kInf, max_right = -kInf, max_bottom = -kInf;
  for (const auto* s : selection) {
    min_x = std::min(min_x, s->x);
    min_y = std::min(min_y, s->y);
    max_right = std::max(max_right, s->x + s->width);
    max_bottom = std::max(max_bottom, s->y + s->height);
  }
  // A single card at (100, 200) sized 320 by 400 gives left 68, top 136, right 452 and bottom 632.
  const double left = min_x - kPadSide;
  const double top = min_y - kPadTop;
  const double right = max_right + kPadSide;
  const double bottom = max_bottom + kPadSide;

  bool overlaps = false;
  double all_right = -kInf;
  for (const auto& c : candidates) {
    all_right = std::max(all_right, c.x + c.width);
    if (member_set.contains(c.id)) continue;
    // The comparisons are strict, so a card that only touches the edge of the container does not
    // count as overlapping.
    if (c.x < right && left < c.x + c.width && c.y < bottom && c.y + c.height > top) {
      overlaps = true;
    }
  }
  // Moves the container's left edge 80 past the rightmost card. With left 68, right 452 and a
  // furthest edge of 900, the shift is 900 + 80 - 68 = 912 and the container starts at 980.
  const double shift = overlaps ? std::max(right, all_right) + kShiftGap - left : 0.0;
  const std::int64_t now = db.clock().unix_seconds();

  for (auto& row : rows) {
    if (member_set.contains(row.id)) {
      QV_TRY(conn.execute(row.kind == "group"
                              ? "UPDATE canvas_groups SET x=x+?2,updated_at=?3 WHERE id=?1"
                              : "UPDATE canvas_nodes SET x=x+?2,updated_at=?3 WHERE id=?1",
                          row.id, shift, now));
      continue;
    }
    // Members leave the sections that listed them, so a card is not held by its old section and
    // the new container at once.
    if (row.kind != "note" || !is_section(row.payload) || !(*row.payload).contains("member_ids") ||
        !(*row.payload)["member_ids"].is_array()) {
      continue;
    }
    auto& payload = *row.payload;
    Json kept = Json::array();
    for (const auto& m : payload["member_ids"]) {
      if (m.is_string() && member_set.contains(m.get<std::string>())) continue;
      kept.push_back(m);
    }
    payload["member_ids"] = std::move(kept);
    // A workflow container left without members is hidden, not deleted; a plain section stays
    // visible even when empty. Taking a from [a, b] keeps the container, taking both hides it.
    const bool hide = payload["member_ids"].empty() && payload.contains("workflow_container") &&
                      payload["workflow_container"] == true;
    QV_TRY(conn.execute(
        "UPDATE canvas_nodes SET payload_json=?2,updated_at=?3,hidden_at=CASE WHEN ?4 THEN ?3 "
        "ELSE hidden_at END WHERE id=?1",
        row.id, QV_TRY(compact(payload)), now, hide));
  }

  for (auto& node : document["nodes"]) {
    // Ids were checked to be strings, and members to have a numeric x, in the earlier pass over
    // the nodes, so these reads need no further tests.
    const auto& id = node["id"].get_ref<const std::string&>();
    if (!member_set.contains(id)) continue;
    // An integer position stays an integer when the shift is whole.
    if (node["x"].is_number_integer() && shift == std::floor(shift)) {
      node["x"] = node["x"].get<std::int64_t>() + static_cast<std::int64_t>(shift);
    } else {
      node["x"] = node["x"].get<double>() + shift;
    }
  }

  Json container = {{"cells", Json::array()}, {"member_ids", members},
                    {"note_type", "section"}, {"schema_version", 1},
                    {"text", request.name},   {"workflow_container", true}};
  EncapsulateReply reply;
  reply.container_id = ids::new_uuid_v4();
  // Only x moves. The card from the example above, shifted by 912, gives x 980, y 136, width 384
  // and height 496.
  reply.bounds = {left + shift, top, right - left, bottom - top};
  QV_TRY(conn.execute(
      "INSERT INTO canvas_nodes(id,project_id,kind,payload_json,x,y,width,height,z_index,"
      "position_locked,created_at,updated_at) VALUES(?1,?2,'note',?3,?4,?5,?6,?7,0,0,?8,?8)",
      reply.container_id, request.project_id, QV_TRY(compact(container)), reply.bounds.x,
      reply.bounds.y, reply.bounds.width, reply.bounds.height, now));

  reply.revision = request.revision + 1;
  // The upsert also covers a project that had no workflow row: the default document is stored as
  // revision 1.
  QV_TRY(conn.execute(
      "INSERT INTO canvas_workflows(project_id,revision,document_json) VALUES(?1,?2,?3) ON "
      "CONFLICT(project_id) DO UPDATE SET revision=excluded.revision,document_json=excluded."
      "document_json",
      request.project_id, reply.revision, QV_TRY(compact(document))));

  // The revision must be proved an integer before it is read as the expected one. This runs inside
  // the transaction, so a refused template also undoes the moved cards and the new container.
  if (request.template_document) {
    Json stored_template = *request.template_document;
    if (!stored_template.is_object() || !stored_template.contains("revision") ||
        !is_template_integer(stored_template["revision"])) {
      return fail(workflow_template_format_error());
    }
    const auto expected = stored_template["revision"].get<std::int64_t>();
    QV_TRY(upsert_workflow_template(conn, stored_template, expected));
    reply.template_document = std::move(stored_template);
  }

  QV_TRY(conn.execute("UPDATE project_canvases SET updated_at=?2 WHERE project_id=?1",
                      request.project_id, now));
  QV_TRY(conn.execute("UPDATE projects SET updated_at=?2 WHERE id=?1", request.project_id, now));
  QV_TRY(tx.commit());
  reply.document = std::move(document);
  return reply;
}

}  // namespace qv::core::workflow_templates
