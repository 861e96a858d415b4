// The one validated way a node enters the canvas, and the checks it is made of. None of these
// take the database lock or open a transaction: the caller holds both.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/canvas/inputs.h"
#include "core/canvas/payloads.h"
#include "core/canvas/records.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::canvas {

inline constexpr std::size_t kNotePayloadLimit = 4'194'304;
inline constexpr std::size_t kNodePayloadLimit = 65'536;

// A broken canvas rule. Its text goes behind "project canvas: ".
struct CanvasValidationError {
  enum class Kind {
    kPayloadTooLarge,
    kTextCardRows,
    kTextCardLineHeight,
    kTextCardGridSizes,
    kBubbleShape,
    kInvalidJson,
    kMissingSchemaVersion,
    kUnsupportedSchemaVersion,
    kIncompatibleRole,
  };
  Kind kind{};
  std::uint64_t number = 0;  // the limit, or the schema version found
  std::string text;          // the JSON error, or the node id
  std::optional<CanvasNodeRole> role;
  CanvasNodeKind node_kind{};

  std::string display() const;
};

AppError to_app_error(const CanvasValidationError& e);
// canvas_error of a fixed text.
AppError canvas_error_from_text(std::string_view message);

using NodePayload = std::variant<AssetNodePayloadV1, PromptNodePayloadV1, AgentGroupNodePayloadV1,
                                 NoteNodePayloadV1>;

// Size limit (on the UTF-8 bytes, before parsing), JSON, schema_version 1, the kind's reader
// and, for notes, the table, bubble and reference rules.
std::expected<NodePayload, CanvasValidationError> validate_node_payload(CanvasNodeKind kind,
                                                                        std::string_view payload);
// Finite position and size, positive size.
Result<void> validate_geometry(double x, double y, double width, double height);
// One node by id (any project, hidden too), or nothing.
Result<std::optional<CanvasNode>> get_canvas_node(db::DbConn& conn, std::string_view node_id);
// Links the assets a note refers to (artboard base, image references of text and images cards)
// to the project. NotFound "artboard base <id>" for a missing base asset.
Result<void> validate_note_asset_refs(db::DbConn& conn, std::string_view project_id,
                                      std::string_view payload, std::int64_t now);

// Inserts the node after every check, or returns the stored node when the same id is an exact
// replay of a visible node. Runs inside the caller's transaction.
Result<CanvasNode> insert_canvas_node(db::DbConn& conn, const NewCanvasNode& node,
                                      std::int64_t now);

}  // namespace qv::core::canvas
