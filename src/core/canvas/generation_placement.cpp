/*
 * Works out where the prompt card of a turn goes and which card or asset stands for a reference
 * image, without writing to the database. choose_prompt_placement joins the placement helpers: it
 * gets the extent and the workflow nodes from its caller, finds the session node that lists the
 * prompt, and falls back from session to anchor to default. The helpers hand each other pointers
 * into the caller's parsed document, which must stay alive and unchanged meanwhile. Members that
 * are missing or of the wrong type are treated as absent. The reference lookups start from a store
 * path or a card id and do not depend on the placement.
 */
#include "core/canvas/generation_placement.h"

#include <algorithm>
#include <filesystem>

#include "core/canvas/asset_card_size.h"
#include "core/canvas/nodes.h"
#include "support/json_value.h"
#include "support/unicode.h"

namespace qv::core::canvas {

namespace {

// A slot search that has not found room after this many steps gives up; with finite cards it
// only happens for coordinates far outside anything a user can reach.
constexpr int kMaxSlotSteps = 100'000;

// Accepts a null node, so callers can pass an absent session straight through. A number stored as
// text counts as absent.
std::optional<double> number_member(const nlohmann::json* node, const char* key) {
  if (node == nullptr || !node->is_object()) return std::nullopt;
  auto it = node->find(key);
  if (it == node->end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Returns a reference, so the null value is static and outlives the call. Lookups can be chained
// without checks, because looking inside a null gives null again.
const nlohmann::json& member_or_null(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A negative value or one above 4294967295 becomes none instead of wrapping, so the card is then
// sized as an image of unknown size.
std::optional<std::uint32_t> u32_column(const db::Statement& s, int col) {
  if (s.is_null(col)) return std::nullopt;
  const std::int64_t v = s.get_i64(col);
  if (v < 0 || v > 0xFFFF'FFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// The 0 stands in only when there are no visible cards. If they all end left of the origin, right
// is negative: a single card at x -500 with width 190 gives -310.
Result<CanvasExtent> read_canvas_extent(db::DbConn& conn, std::string_view project_id) {
  return conn.query_row(
      // Two sub-selects: each maximum is then read from the end of its own index.
      "SELECT COALESCE((SELECT MAX(x + width) FROM canvas_nodes WHERE project_id=?1 AND hidden_at "
      "IS NULL),0),COALESCE((SELECT MAX(z_index) FROM canvas_nodes WHERE project_id=?1 AND "
      "hidden_at IS NULL),0)",
      [](const db::Statement& s) {
        return CanvasExtent{s.get_double(0), s.get_i64(1)};
      },
      project_id);
}

Result<std::optional<std::string>> find_generation_thread(db::DbConn& conn,
                                                          std::string_view conversation_id) {
  return conn.query_optional(
      "SELECT thread_id FROM thread_generation_links WHERE generation_conversation_id=?1",
      [](const db::Statement& s) { return s.get_text(0); }, conversation_id);
}

Result<std::optional<std::string>> read_workflow_document_json(db::DbConn& conn,
                                                               std::string_view project_id) {
  return conn.query_optional(
      "SELECT document_json FROM canvas_workflows WHERE project_id=?1",
      [](const db::Statement& s) { return s.get_text(0); }, project_id);
}

// The result points into the document and is valid only as long as that document is.
const nlohmann::json* workflow_nodes(const nlohmann::json& document) {
  if (!document.is_object()) return nullptr;
  auto it = document.find("nodes");
  if (it == document.end() || !it->is_array()) return nullptr;
  return &*it;
}

const nlohmann::json* find_workflow_session_node(const nlohmann::json* nodes,
                                                 std::string_view prompt_node_id) {
  if (nodes == nullptr || !nodes->is_array()) return nullptr;
  for (const auto& node : *nodes) {
    if (!node.is_object()) continue;
    auto ids = node.find("sessionNodeIds");
    if (ids == node.end() || !ids->is_array() || ids->empty()) continue;
    for (const auto& id : *ids) {
      // The type test must come first, because get_ref throws when the value is not a string.
      if (id.is_string() && id.get_ref<const std::string&>() == prompt_node_id) return &node;
    }
  }
  return nullptr;
}

// Searches in document order and takes the first node that both names the session and lies far
// enough right, not the nearest one.
const nlohmann::json* find_workflow_image_consumer(const nlohmann::json* session,
                                                   const nlohmann::json* nodes) {
  if (session == nullptr || nodes == nullptr || !nodes->is_array()) return nullptr;
  const nlohmann::json& session_id = member_or_null(*session, "id");
  const std::optional<double> session_x = number_member(session, "x");
  for (const auto& q : *nodes) {
    const nlohmann::json& inputs = member_or_null(q, "inputs");
    const nlohmann::json& image = member_or_null(inputs, "image");
    if (!image.is_array() || image.empty()) continue;
    for (const auto& entry : image) {
      if (!json::strict_equal(member_or_null(entry, "nodeId"), session_id)) continue;
      const nlohmann::json& port = member_or_null(entry, "portId");
      if (!port.is_string() || port.get_ref<const std::string&>() != "image") continue;
      // A session at x 100 needs a consumer at 820 or beyond. A coordinate missing on either side
      // counts as 0.
      const double qx = number_member(&q, "x").value_or(0);
      if (qx >= (session_x ? *session_x + 720 : 720)) return &q;
      break;  // too close: this node is done, the next one is looked at
    }
  }
  return nullptr;
}

// Centres a slot 300 wide between session.x + 320 and the consumer's left edge. Session 100 and
// consumer 820 give 470, so the slot covers 470 to 770 with 50 free on each side. The 720 minimum
// in find_workflow_image_consumer is what keeps that margin from getting smaller.
std::optional<double> place_between_session_and_consumer(const nlohmann::json* session,
                                                         const nlohmann::json& consumer) {
  if (session == nullptr) return std::nullopt;
  return (number_member(session, "x").value_or(0) + 320 +
          number_member(&consumer, "x").value_or(0) - 300) /
         2;
}

// A null session has no x, so without an earlier x the result is none and the caller goes on to
// the anchor or the default.
std::optional<double> place_right_of_session(std::optional<double> earlier_x,
                                             const nlohmann::json* session) {
  if (earlier_x) return earlier_x;
  if (auto x = number_member(session, "x")) return *x + 420;
  return std::nullopt;
}

std::optional<double> read_session_node_y(const nlohmann::json* session) {
  return number_member(session, "y");
}

// An unsuitable anchor gives none rather than an error, so the placement carries on as if no
// anchor had been named.
std::optional<CanvasNode> accept_anchor_prompt_node(std::optional<CanvasNode> node,
                                                    std::string_view project_id,
                                                    std::string_view thread_id) {
  if (!node || node->kind != CanvasNodeKind::kPrompt || node->project_id != project_id ||
      !node->thread_id || *node->thread_id != thread_id || node->hidden_at) {
    return std::nullopt;
  }
  return node;
}

// The 300, 220 and 24 in the SQL repeat kPromptSlotWidth, kPromptSlotHeight and kSlotMargin and
// must change with them. A card that ends exactly 24 before the slot leaves it free.
Result<bool> canvas_slot_occupied(db::DbConn& conn, std::string_view project_id,
                                  std::string_view prompt_node_id, double x, double y) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM canvas_nodes WHERE project_id=?1 AND hidden_at IS NULL AND "
      "id<>?2 AND x<?3+300 AND x+width>?3-24 AND y<?4+220 AND y+height>?4-24)",
      project_id, prompt_node_id, x, y);
}

// Uses one fixed box size for all nodes and no margin. An entry without a numeric x or y is taken
// to stand at 0 on that axis. The session node is tested like the others.
bool workflow_slot_occupied(const nlohmann::json* nodes, double x, double y) {
  if (nodes == nullptr || !nodes->is_array()) return false;
  for (const auto& node : *nodes) {
    const double nx = number_member(&node, "x").value_or(0);
    const double ny = number_member(&node, "y").value_or(0);
    if (nx < x + kPromptSlotWidth && x < nx + kWorkflowNodeWidth && ny < y + kPromptSlotHeight &&
        y < ny + kWorkflowNodeHeight) {
      return true;
    }
  }
  return false;
}

// Settles x and y separately, so a session node that has an x but no y can be combined with the y
// of the anchor. Only then does the slot search run, and it changes y alone unless it gives up.
Result<PromptPlacement> choose_prompt_placement(db::DbConn& conn, std::string_view project_id,
                                                std::string_view thread_id,
                                                std::string_view prompt_node_id,
                                                const CanvasExtent& extent,
                                                const nlohmann::json* nodes,
                                                const std::optional<std::string>& anchor_node_id) {
  const nlohmann::json* session = find_workflow_session_node(nodes, prompt_node_id);
  std::optional<CanvasNode> anchor;
  if (anchor_node_id) {
    anchor = accept_anchor_prompt_node(QV_TRY(get_canvas_node(conn, *anchor_node_id)), project_id,
                                       thread_id);
  }
  // Without a session this is null as well, so the two x rules below yield nothing and the anchor
  // or the default decides.
  const nlohmann::json* consumer = find_workflow_image_consumer(session, nodes);
  std::optional<double> x;
  if (consumer != nullptr) x = place_between_session_and_consumer(session, *consumer);
  x = place_right_of_session(x, session);
  const double default_x = extent.right + kDefaultPromptGap;
  if (!x) x = anchor ? anchor->x : default_x;
  std::optional<double> y = read_session_node_y(session);
  if (!y) y = anchor ? anchor->y : kDefaultPromptY;

  // The two flags are opposites, set from whether a session or an anchor was found. They stay as
  // they are when the search below falls back to the default position.
  PromptPlacement out{*x, *y, anchor.has_value() || session != nullptr,
                      !anchor.has_value() && session == nullptr};
  // Only a session node leads to a slot search; the position of an anchor or the default is
  // returned without an occupancy test.
  if (session == nullptr) return out;
  // Goes down in steps of 420, from 88 to 508 to 928. One step is more than the 400 height of a
  // workflow node, so a session node at y 88, whose box ends at 488, is cleared by the first.
  for (int step = 0;; ++step) {
    const bool occupied =
        QV_TRY(canvas_slot_occupied(conn, project_id, prompt_node_id, out.x, out.y)) ||
        workflow_slot_occupied(nodes, out.x, out.y);
    if (!occupied) return out;
    const double next = out.y + kSlotStep;
    // For a very large y, adding 420 rounds back to the same double, and the loop would test the
    // same slot again and again.
    if (next == out.y || step >= kMaxSlotSteps) {
      out.x = default_x;
      out.y = kDefaultPromptY;
      return out;
    }
    out.y = next;
  }
}

Result<std::optional<ReferenceAssetFacts>> find_asset_by_store_path(db::DbConn& conn,
                                                                    std::string_view store_path) {
  return conn.query_optional(
      "SELECT id,name,width,height FROM assets WHERE store_path=?1 ORDER BY created_at DESC,id "
      "DESC LIMIT 1",
      [](const db::Statement& s) {
        return ReferenceAssetFacts{s.get_text(0), s.get_text(1), u32_column(s, 2),
                                   u32_column(s, 3)};
      },
      store_path);
}

// Asks about the pair itself, because several assets can share a path and find_asset_by_store_path
// returns just the newest, while a card may show an older one.
Result<bool> asset_has_store_path(db::DbConn& conn, std::string_view asset_id,
                                  std::string_view store_path) {
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM assets WHERE id=?1 AND store_path=?2)",
                                asset_id, store_path);
}

// Only a card that no longer exists can lead to none. A card that is hidden, in another project,
// not an asset card or showing another file is an error, so a wrong id is not quietly replaced by
// a new card.
Result<std::optional<CanvasNode>> check_reference_node(db::DbConn& conn,
                                                       std::string_view project_id,
                                                       std::string_view reference_node_id,
                                                       std::string_view store_path) {
  const std::string id(reference_node_id);
  QV_TRY(require_non_empty(id, "reference node id"));
  auto node = QV_TRY(get_canvas_node(conn, id));
  if (!node) {
    if (QV_TRY(find_asset_by_store_path(conn, store_path))) return std::nullopt;
    return fail(AppError::not_found("canvas reference node " + id));
  }
  if (node->project_id != project_id) {
    return fail(canvas_error("reference node " + id + " belongs to another project"));
  }
  if (node->hidden_at) return fail(AppError::not_found("visible canvas reference node " + id));
  if (node->kind != CanvasNodeKind::kAsset) {
    return fail(canvas_error("reference node " + id + " must be an asset"));
  }
  // The asset id is tested first, since a card without one has nothing to compare with the path.
  if (!node->asset_id || !QV_TRY(asset_has_store_path(conn, *node->asset_id, store_path))) {
    return fail(canvas_error("reference node " + id + " does not match reference asset path"));
  }
  return node;
}

// Matches the path through the card's asset, so an edge whose source now shows another file gives
// none. Visibility is not tested here, unlike in find_asset_node_by_store_path.
Result<std::optional<std::string>> find_reference_edge_source(db::DbConn& conn,
                                                              std::string_view edge_id,
                                                              std::string_view project_id,
                                                              std::string_view store_path) {
  return conn.query_optional(
      "SELECT e.from_node_id FROM canvas_edges e JOIN canvas_nodes n ON n.id=e.from_node_id "
      "JOIN assets a ON a.id=n.asset_id WHERE e.id=?1 AND n.project_id=?2 AND a.store_path=?3",
      [](const db::Statement& s) { return s.get_text(0); }, edge_id, project_id, store_path);
}

// SQLite keeps the written table order for CROSS JOIN, so assets stays the outer loop; a plain
// JOIN would let the planner reorder them. Taking the oldest card keeps the answer stable when
// more cards of the same file are added later.
Result<std::optional<std::string>> find_asset_node_by_store_path(db::DbConn& conn,
                                                                 std::string_view project_id,
                                                                 std::string_view store_path) {
  // From the picture's few cards: left to itself the planner takes the project's card index and
  // walks every visible card of the canvas, once per reference of every turn.
  return conn.query_optional(
      "SELECT n.id FROM assets a CROSS JOIN canvas_nodes n ON n.asset_id=a.id WHERE "
      "a.store_path=?2 AND n.project_id=?1 AND n.kind='asset' AND n.hidden_at IS NULL ORDER BY "
      "n.created_at,n.id LIMIT 1",
      [](const db::Statement& s) { return s.get_text(0); }, project_id, store_path);
}

ReferenceAssetFacts reference_asset_or_fallback(std::optional<ReferenceAssetFacts> found,
                                                std::string_view store_path) {
  if (found) return std::move(*found);
  ReferenceAssetFacts facts;
  const std::filesystem::path p{std::string(store_path)};
  const std::string last = p.has_filename() ? p.filename().native() : std::string();
  // A path such as /a/b.png gives b.png, while /a/b/ has no last component and /a/.. ends in a
  // name that is refused; both of those get the fixed name.
  const bool usable = !last.empty() && last != "." && last != ".." && text::is_valid_utf8(last);
  facts.name = usable ? last : "参考素材";
  return facts;
}

std::optional<std::string> take_node_id(const std::optional<CanvasNode>& node) {
  if (!node) return std::nullopt;
  return node->id;
}

std::string format_reference_index(std::size_t i) { return std::to_string(i); }

// Passes a failed read on with its own error, so only a read that succeeded and found nothing
// becomes not found.
Result<CanvasNode> require_canvas_node(Result<std::optional<CanvasNode>> node,
                                       std::string_view id) {
  if (!node) return fail(node.error());
  if (!*node) return fail(AppError::not_found("canvas node " + std::string(id)));
  return std::move(**node);
}

// The width is tested for 0 before it is used as a divisor. An image of 1000 x 1000 gives 190 + 30
// = 220, one of 1000 x 1500 is cut from 285 to 242 and gives 272, and one of 2000 x 500 is raised
// from 47.5 to 112 and gives 142. A height of 0 also ends at 142.
double asset_card_height(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height) {
  double image;
  if (!width || !height || *width == 0) {
    image = kAssetImageUnknown;
  } else {
    image =
        std::clamp(kAssetCardWidth * (static_cast<double>(*height) / static_cast<double>(*width)),
                   kAssetImageMin, kAssetImageMax);
  }
  return image + kAssetCaptionHeight;
}

}  // namespace qv::core::canvas
