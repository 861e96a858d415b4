/*
 * Decides which nodes may be stored, and stores them. validate_node_payload takes a payload from
 * size limit to JSON, schema version, typed record and, for notes, the rules of check_note; its
 * errors stay structured until to_app_error turns them into messages. insert_canvas_node adds the
 * rules on role, asset, thread and geometry, settles replays, links assets to the project and
 * writes the row. The functions that take a connection neither lock nor commit, so the caller must
 * hold a transaction for their writes to stand or fall together.
 */
#include "core/canvas/nodes.h"

#include <fmt/format.h>

#include <cmath>

#include "core/assets/project_membership.h"
#include "db/row_read.h"
#include "support/json_parse.h"
#include "support/unicode.h"

namespace qv::core::canvas {
namespace {

using Kind = CanvasValidationError::Kind;

// What number and text hold depends on the kind: number is the byte limit or the schema version
// found, text is a JSON error or a node id. For kIncompatibleRole the caller also fills role and
// node_kind.
CanvasValidationError rule(Kind k, std::uint64_t number = 0, std::string text = {}) {
  CanvasValidationError e;
  e.kind = k;
  e.number = number;
  e.text = std::move(text);
  return e;
}

// Names for the error message only; the database gets the text from to_text. The return after the
// switch covers a value outside the enumerators.
std::string_view role_name(CanvasNodeRole r) {
  switch (r) {
    case CanvasNodeRole::kReference:
      return "Reference";
    case CanvasNodeRole::kOutput:
      return "Output";
    case CanvasNodeRole::kIntermediate:
      return "Intermediate";
    case CanvasNodeRole::kFinal:
      return "Final";
  }
  return "";
}

std::string_view kind_name(CanvasNodeKind k) {
  switch (k) {
    case CanvasNodeKind::kAsset:
      return "Asset";
    case CanvasNodeKind::kPrompt:
      return "Prompt";
    case CanvasNodeKind::kAgentGroup:
      return "AgentGroup";
    case CanvasNodeKind::kNote:
      return "Note";
  }
  return "";
}

// True for an empty list, so callers compare the length as well. Infinity passes v > 0 and is
// stopped by the isfinite test.
bool all_positive_finite(const std::vector<double>& values) {
  for (double v : values) {
    if (!std::isfinite(v) || !(v > 0)) return false;
  }
  return true;
}

// Returns the first broken rule, or nothing when the note is sound. Example: two rows of three
// cells give rows 2 and columns 3, so column_widths, if present, needs three values and
// row_heights two.
std::optional<CanvasValidationError> check_note(const NoteNodePayloadV1& p) {
  const std::size_t rows = p.cells.size();
  // The first row sets the width for the others. With no rows it is 0, which avoids calling
  // front() on an empty list.
  const std::size_t columns = rows ? p.cells.front().size() : 0;
  if (p.artboard) {
    // An artboard belongs to section notes alone. Its base asset may be absent, but an id that is
    // given must not be blank.
    if (p.note_type != CanvasNoteType::kSection) return rule(Kind::kTextCardRows);
    if (p.artboard->base_asset_id && text::is_blank(*p.artboard->base_asset_id)) {
      return rule(Kind::kTextCardRows);
    }
  } else if (p.note_type == CanvasNoteType::kImages && rows < 1) {
    // An images note needs at least one row; text and section notes may have none.
    return rule(Kind::kTextCardRows);
  }
  for (const auto& row : p.cells) {
    for (const auto& cell : row) {
      for (const auto& ref : cell.image_refs) {
        if (ref.asset_id.empty() || ref.token.empty()) return rule(Kind::kTextCardRows);
      }
    }
  }
  for (const auto& row : p.cells) {
    for (const auto& cell : row) {
      if (!cell.generation_ref) continue;
      const auto& g = *cell.generation_ref;
      // A generation reference needs an image cell and a session node. The output node may be
      // missing, but not present as an empty string.
      if (cell.content_type != CanvasCellContentType::kImage || g.session_node_id.empty() ||
          (g.output_node_id && g.output_node_id->empty())) {
        return rule(Kind::kTextCardRows);
      }
    }
  }
  // Both ends are allowed: 100 and 300 pass, 99 and 301 do not.
  if (p.line_height_percent && (*p.line_height_percent < 100 || *p.line_height_percent > 300)) {
    return rule(Kind::kTextCardLineHeight);
  }
  // The row count is tested first, so front() is not reached when the bubble has no rows.
  if (p.note_type == CanvasNoteType::kBubble && (rows != 1 || p.cells.front().size() != 1)) {
    return rule(Kind::kBubbleShape);
  }
  if (p.bubble_tail && (p.note_type != CanvasNoteType::kBubble || p.bubble_tail->position > 100)) {
    return rule(Kind::kBubbleShape);
  }
  // Having no rows passes, but rows without cells do not, and neither does a row whose length
  // differs from the first: lengths 3, 3, 2 fail at the third.
  if (rows >= 1) {
    if (columns == 0) return rule(Kind::kTextCardRows);
    for (const auto& row : p.cells) {
      if (row.size() != columns) return rule(Kind::kTextCardRows);
    }
  }
  // With no rows, columns is 0, so a width list is accepted only when it is empty.
  if (p.column_widths &&
      (p.column_widths->size() != columns || !all_positive_finite(*p.column_widths))) {
    return rule(Kind::kTextCardGridSizes);
  }
  if (p.row_heights && (p.row_heights->size() != rows || !all_positive_finite(*p.row_heights))) {
    return rule(Kind::kTextCardGridSizes);
  }
  return std::nullopt;
}

// Brings a reader's result into the common type: its error text becomes kInvalidJson and its
// record moves into the NodePayload variant.
template <class T>
std::expected<NodePayload, CanvasValidationError> as_payload(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(rule(Kind::kInvalidJson, 0, r.error()));
  return NodePayload(std::move(*r));
}

// A replayed create: the stored card, still shown, as it would have been made.
bool same_node(const CanvasNode& a, const NewCanvasNode& n) {
  // Compares just the NewCanvasNode part of the stored card. A hidden card does not match, so
  // creating it again is refused and does not quietly bring it back.
  return !a.hidden_at && static_cast<const NewCanvasNode&>(a) == n;
}

const std::string kNodeByIdSql =
    "SELECT " + std::string(kCanvasNodeColumns) + " FROM canvas_nodes WHERE id=?1";

}  // namespace

std::string CanvasValidationError::display() const {
  switch (kind) {
    case Kind::kPayloadTooLarge:
      return fmt::format("creative node payload exceeds {} bytes", number);
    case Kind::kTextCardRows:
      return "text card rows must have the same nonzero number of columns";
    case Kind::kTextCardLineHeight:
      return "text card line height must be between 100 and 300 percent";
    case Kind::kTextCardGridSizes:
      return "text card grid sizes must match the table and stay positive";
    case Kind::kBubbleShape:
      return "bubble notes require one cell and an edge position between 0 and 100";
    case Kind::kInvalidJson:
      return "invalid creative JSON: " + text;
    case Kind::kMissingSchemaVersion:
      return "creative node payload is missing integer schema_version";
    case Kind::kUnsupportedSchemaVersion:
      return fmt::format("unsupported creative node payload schema_version {}", number);
    // Example: a prompt node "n1" with the reference role reads "node n1 has incompatible role
    // Some(Reference) for kind Prompt"; without a role the middle part is "None".
    case Kind::kIncompatibleRole:
      return fmt::format("node {} has incompatible role {} for kind {}", text,
                         role ? fmt::format("Some({})", role_name(*role)) : std::string("None"),
                         kind_name(node_kind));
  }
  return {};
}

AppError to_app_error(const CanvasValidationError& e) { return canvas_error(e.display()); }

AppError canvas_error_from_text(std::string_view message) {
  return canvas_error(std::string(message));
}

std::expected<NodePayload, CanvasValidationError> validate_node_payload(CanvasNodeKind kind,
                                                                        std::string_view payload) {
  const std::size_t limit = kind == CanvasNodeKind::kNote ? kNotePayloadLimit : kNodePayloadLimit;
  // Measured in bytes before parsing, so an oversized payload costs no parse. A payload of exactly
  // the limit passes, and the error reports the limit, not the size found.
  if (payload.size() > limit) {
    return std::unexpected(rule(Kind::kPayloadTooLarge, limit));
  }
  // A key given twice counts once with its later value, as the payload readers expect.
  auto value = json::parse_json(payload);
  if (!value) {
    return std::unexpected(rule(Kind::kInvalidJson, 0, std::move(value).error()));
  }
  std::uint64_t version = 0;
  const nlohmann::json* sv = nullptr;
  if (value->is_object()) {
    auto it = value->find("schema_version");
    if (it != value->end()) sv = &*it;
  }
  // Accepts non-negative integers, whether the parser holds them as unsigned or signed. A missing
  // key, -1, 1.0 or "1" ends as kMissingSchemaVersion, while an integer such as 2 goes on and is
  // reported as unsupported.
  if (sv && sv->is_number_unsigned()) {
    version = sv->get<std::uint64_t>();
  } else if (sv && sv->is_number_integer() && sv->get<std::int64_t>() >= 0) {
    version = static_cast<std::uint64_t>(sv->get<std::int64_t>());
  } else {
    return std::unexpected(rule(Kind::kMissingSchemaVersion));
  }
  // Settled before the typed readers run, so a payload of another version is reported by its
  // version and not by whichever field fails to fit.
  if (version != 1) {
    return std::unexpected(rule(Kind::kUnsupportedSchemaVersion, version));
  }
  switch (kind) {
    case CanvasNodeKind::kAsset:
      return as_payload(read_asset_node_payload(*value));
    case CanvasNodeKind::kPrompt:
      return as_payload(read_prompt_node_payload(*value));
    case CanvasNodeKind::kAgentGroup:
      return as_payload(read_agent_group_payload(*value));
    case CanvasNodeKind::kNote: {
      auto note = read_note_node_payload(*value);
      if (!note) {
        return std::unexpected(rule(Kind::kInvalidJson, 0, std::move(note).error()));
      }
      // The reader checks the shape of the record; check_note adds the rules that tie fields
      // together.
      if (auto broken = check_note(*note)) return std::unexpected(std::move(*broken));
      return NodePayload(std::move(*note));
    }
  }
  // Reached only when kind holds a value outside the enumerators.
  return std::unexpected(rule(Kind::kMissingSchemaVersion));
}

// Negative x and y are fine; width and height must be above zero. Finiteness is tested first, so
// NaN gets the message about finite numbers.
Result<void> validate_geometry(double x, double y, double width, double height) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) {
    return fail(canvas_error_from_text("geometry must contain only finite numbers"));
  }
  if (!(width > 0) || !(height > 0)) {
    return fail(canvas_error_from_text("geometry width and height must be positive"));
  }
  return {};
}

// Returns hidden nodes too, so callers that need a visible card must test hidden_at themselves.
Result<std::optional<CanvasNode>> get_canvas_node(db::DbConn& conn, std::string_view node_id) {
  return db::query_first(conn, kNodeByIdSql, map_canvas_node_row, node_id);
}

// Besides checking, this writes: it makes the assets a note refers to members of the project. It
// walks the raw JSON and skips parts of an unexpected shape, which relies on callers having run
// validate_node_payload first.
Result<void> validate_note_asset_refs(db::DbConn& conn, std::string_view project_id,
                                      std::string_view payload, std::int64_t now) {
  auto parsed = json::parse_json(payload);
  if (!parsed) return fail(app_error_from_json(parsed.error()));
  const auto& v = *parsed;
  if (!v.is_object()) return {};
  if (auto art = v.find("artboard"); art != v.end() && art->is_object()) {
    if (auto base = art->find("base_asset_id"); base != art->end() && base->is_string()) {
      const auto& id = base->get_ref<const std::string&>();
      // Looked up beforehand so that a missing base asset fails with a message naming it.
      const bool exists =
          QV_TRY(conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM assets WHERE id=?1)", id));
      if (!exists) return fail(AppError::not_found("artboard base " + id));
      QV_TRY(assets::add_project_member(conn, project_id, id, now));
    }
  }
  auto type = v.find("note_type");
  // For other note types the work ends with the artboard, and images in their cells are not
  // linked.
  if (type == v.end() || !type->is_string() || (*type != "images" && *type != "text")) {
    return {};
  }
  auto cells = v.find("cells");
  if (cells == v.end() || !cells->is_array()) return {};
  for (const auto& row : *cells) {
    if (!row.is_array()) continue;
    for (const auto& cell : row) {
      if (!cell.is_object()) continue;
      auto refs = cell.find("image_refs");
      if (refs == cell.end() || !refs->is_array()) continue;
      for (const auto& ref : *refs) {
        if (!ref.is_object()) continue;
        auto asset = ref.find("asset_id");
        if (asset == ref.end() || !asset->is_string()) continue;
        // Runs once per reference, so an asset shown in three cells comes through here three
        // times.
        QV_TRY(assets::add_existing_project_member(conn, project_id,
                                                   asset->get_ref<const std::string&>(), now));
      }
    }
  }
  return {};
}

// Checks that need no database come first, then the replay test, then the writes. Asset links are
// written before the node row, so a caller that commits after a failure here could keep links
// without a node.
Result<CanvasNode> insert_canvas_node(db::DbConn& conn, const NewCanvasNode& n, std::int64_t now) {
  QV_TRY(require_non_empty(n.id, "node id"));
  QV_TRY(require_non_empty(n.project_id, "project id"));
  const bool is_asset = n.kind == CanvasNodeKind::kAsset;
  // Role and asset kind go together both ways: an asset node must have a role and other kinds must
  // not.
  if (is_asset != n.role.has_value()) {
    auto e = rule(Kind::kIncompatibleRole, 0, n.id);
    e.role = n.role;
    e.node_kind = n.kind;
    return fail(to_app_error(e));
  }
  // One-sided, unlike the role rule: an asset node without an asset_id is accepted.
  if (n.asset_id && !is_asset) {
    return fail(canvas_error_from_text("only asset nodes may carry asset_id"));
  }
  // Notes and reference assets may lie outside a thread; prompts, agent groups and assets in other
  // roles may not.
  if (!n.thread_id && (n.kind == CanvasNodeKind::kPrompt || n.kind == CanvasNodeKind::kAgentGroup ||
                       (n.role && *n.role != CanvasNodeRole::kReference))) {
    return fail(canvas_error(fmt::format("node {} requires a creative thread", n.id)));
  }
  if (auto payload = validate_node_payload(n.kind, n.payload_json); !payload) {
    return fail(to_app_error(payload.error()));
  }
  QV_TRY(validate_geometry(n.x, n.y, n.width, n.height));
  // A repeat with the same content returns the stored card with its old times and writes nothing.
  // The same id with another position, for instance, is refused, so a late repeat cannot undo a
  // move.
  if (auto existing = QV_TRY(get_canvas_node(conn, n.id))) {
    if (same_node(*existing, n)) return std::move(*existing);
    return fail(
        canvas_error(fmt::format("stable node id {} replayed with different content", n.id)));
  }
  if (n.asset_id) {
    QV_TRY(assets::add_project_member(conn, n.project_id, *n.asset_id, now));
  }
  if (n.kind == CanvasNodeKind::kNote) {
    QV_TRY(validate_note_asset_refs(conn, n.project_id, n.payload_json, now));
  }
  // Stays empty for nodes without a role, so the column is stored as NULL.
  std::optional<std::string_view> role_text;
  if (n.role) role_text = to_text(*n.role);
  QV_TRY(conn.execute(
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,"
      "width,height,z_index,position_locked,hidden_at,created_at,updated_at) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,NULL,?14,?14)",
      n.id, n.project_id, n.thread_id, to_text(n.kind), n.asset_id, role_text, n.payload_json, n.x,
      n.y, n.width, n.height, n.z_index, n.position_locked, now));
  // Reading the row back gives the caller the node as later reads will see it, including the times
  // set here.
  auto stored = QV_TRY(get_canvas_node(conn, n.id));
  if (!stored) return fail(canvas_error_from_text("inserted node was not found"));
  return std::move(*stored);
}

}  // namespace qv::core::canvas
