// The versioned JSON payloads that canvas nodes keep in `payload_json`, one record family per
// node kind: prompt and asset nodes, agent group nodes and notes. Readers are strict: unknown
// keys are refused, required keys must be there, nested records may come as arrays of their
// field values, and the messages are the JSON reader's own. Writers produce compact JSON in
// declaration order with absent optional values as null.
//
// Readers take an already parsed value (see validate_node_payload, which checks the size,
// the object shape and schema_version first). All functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_record.h"

namespace qv::core::assets {
struct Asset;
}

namespace qv::core::canvas {

// Payload records refuse keys they do not define.
constexpr json::RecordOptions payload_record(std::string_view name) {
  // Refusing keeps a misspelt or newer key from being lost unnoticed when a payload is read and
  // written again, so a new key must be added to its record before anything stores it.
  return {.name = name, .unknown_keys = json::UnknownKeys::kRefuse};
}

// ---- prompt and asset nodes ---------------------------------------------------------------------
struct AssetSnapshotV1 {
  std::string name;
  // Width and height are judged apart when taken from a library asset: a width of 1024 with a
  // height of -1 keeps the width and leaves the height absent.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  using R = AssetSnapshotV1;
  // The order of the fields is part of the format: it sets the key order of written text, and in
  // the array form it decides which value goes to which field. ["cat.png",640,480] reads as name,
  // width, height, so swapping two entries would change the meaning of stored arrays. The same
  // holds for the records below.
  static constexpr auto json_record =
      json::record(payload_record("AssetSnapshotV1"), json::field("name", &R::name),
                   json::field("width", &R::width), json::field("height", &R::height));
};

// Shared by prompt payloads, agent group payloads and agent launch records
// (write_visual_profile_entry), so a change to its keys reaches all three.
struct VisualProfileRefV1 {
  std::string profile_id;
  std::int64_t version = 0;
  std::string hash;
  using R = VisualProfileRefV1;
  static constexpr auto json_record =
      json::record(payload_record("VisualProfileRefV1"), json::field("profile_id", &R::profile_id),
                   json::field("version", &R::version), json::field("hash", &R::hash));
};

// The snapshot is a copy kept beside the id: name and size can be read without loading the asset,
// and a later change to the asset does not alter them.
struct PromptReferenceAssetV1 {
  std::string asset_id;
  AssetSnapshotV1 snapshot;
  using R = PromptReferenceAssetV1;
  static constexpr auto json_record =
      json::record(payload_record("PromptReferenceAssetV1"), json::field("asset_id", &R::asset_id),
                   json::field("snapshot", &R::snapshot));
};

struct PromptNodePayloadV1 {
  // validate_node_payload accepts version 1 only, so raising this default alone would make newly
  // written payloads fail there.
  std::uint8_t schema_version = 1;
  std::string text;
  std::optional<std::string> applied_prompt;
  std::optional<std::string> provider;
  std::optional<std::string> provider_session_id;
  std::optional<std::string> job_id;
  std::optional<std::string> turn_key;
  std::optional<std::string> ratio;
  std::optional<VisualProfileRefV1> visual_profile;
  // set_card_status and set_prompt_card_status in projection.cpp write this key straight into the
  // stored JSON as '$.status'. Renaming it in the record alone would make them add a key that the
  // strict reader then refuses.
  std::optional<std::string> status;  // free text: running, querying, done, failed, ...
  // kOmitWhenEmpty and kDefault belong together: the writer leaves the key out for an empty list,
  // so the reader must take a missing key as an empty list, or a prompt without references could
  // not be read back.
  std::vector<PromptReferenceAssetV1> reference_assets;
  using R = PromptNodePayloadV1;
  static constexpr auto json_record = json::record(
      payload_record("PromptNodePayloadV1"), json::field("schema_version", &R::schema_version),
      json::field("text", &R::text), json::field("applied_prompt", &R::applied_prompt),
      json::field("provider", &R::provider),
      json::field("provider_session_id", &R::provider_session_id),
      json::field("job_id", &R::job_id), json::field("turn_key", &R::turn_key),
      json::field("ratio", &R::ratio), json::field("visual_profile", &R::visual_profile),
      json::field("status", &R::status),
      json::field("reference_assets", &R::reference_assets, json::kDefault | json::kOmitWhenEmpty));
};

// All four ids are optional, so a present record may hold none of them. That still differs from an
// absent record, which AssetNodePayloadV1 writes as null.
struct AssetExecutionRefV1 {
  std::optional<std::string> job_id;
  std::optional<std::string> turn_key;
  std::optional<std::string> run_id;
  std::optional<std::string> artifact_id;
  using R = AssetExecutionRefV1;
  static constexpr auto json_record =
      json::record(payload_record("AssetExecutionRefV1"), json::field("job_id", &R::job_id),
                   json::field("turn_key", &R::turn_key), json::field("run_id", &R::run_id),
                   json::field("artifact_id", &R::artifact_id));
};

struct AssetNodePayloadV1 {
  std::uint8_t schema_version = 1;
  // The payload holds no asset id: the canvas node carries that in its own asset_id, and only the
  // copied name and size are kept here.
  AssetSnapshotV1 snapshot;
  std::optional<AssetExecutionRefV1> execution;
  using R = AssetNodePayloadV1;
  static constexpr auto json_record = json::record(
      payload_record("AssetNodePayloadV1"), json::field("schema_version", &R::schema_version),
      json::field("snapshot", &R::snapshot), json::field("execution", &R::execution));
};

std::expected<PromptNodePayloadV1, std::string> read_prompt_node_payload(const nlohmann::json& v);
std::expected<AssetNodePayloadV1, std::string> read_asset_node_payload(const nlohmann::json& v);
std::expected<std::vector<PromptReferenceAssetV1>, std::string> read_reference_asset_list(
    const nlohmann::json& v);
std::expected<AssetSnapshotV1, std::string> read_asset_snapshot(const nlohmann::json& v);
// null reads as no record.
std::expected<std::optional<AssetExecutionRefV1>, std::string> read_asset_execution_ref(
    const nlohmann::json& v);
// There are three outcomes to tell apart: an error, a success holding nothing (for null) and a
// success holding a profile. Testing the outer value alone is not enough before using the profile.
std::expected<std::optional<VisualProfileRefV1>, std::string> deserialize_visual_profile_ref(
    const nlohmann::json& v);

// Name and size of a library asset; a size outside 0..4294967295 (or unknown) is absent.
AssetSnapshotV1 asset_snapshot_from_fields(std::string name, std::optional<std::int64_t> width,
                                           std::optional<std::int64_t> height);
AssetSnapshotV1 asset_snapshot_from_asset(const assets::Asset& asset);

// Compact JSON text in declaration order; reference_assets left out when empty.
std::string serialize_prompt_node_payload(const PromptNodePayloadV1& p);
std::string serialize_asset_node_payload(const AssetNodePayloadV1& p);
// Adds "snapshot": {...} to an object being written.
void write_asset_snapshot_field(nlohmann::ordered_json& object, const AssetSnapshotV1& snapshot);
// Adds "visualProfile": {profile_id, version, hash} or null to an agent launch record.
void write_visual_profile_entry(nlohmann::ordered_json& object,
                                const std::optional<VisualProfileRefV1>& profile);

// ---- agent group nodes --------------------------------------------------------------------------
struct AgentGroupEventV1 {
  // Trimming to the size limit goes by place in the list and does not look at seq, so events must
  // be stored oldest first.
  std::int64_t seq = 0;
  std::string event_type;
  std::optional<std::string> step;
  std::optional<std::uint8_t> progress;
  std::optional<std::string> summary;
  using R = AgentGroupEventV1;
  // seq and event_type must be present, while kDefault lets the other three be missing. The writer
  // puts absent ones out as null all the same, so a short event grows when it is read and written
  // again.
  static constexpr auto json_record = json::record(
      payload_record("AgentGroupEventV1"), json::field("seq", &R::seq),
      json::field("event_type", &R::event_type), json::field("step", &R::step, json::kDefault),
      json::field("progress", &R::progress, json::kDefault),
      json::field("summary", &R::summary, json::kDefault));
};

struct AgentGroupApprovalV1 {
  std::string id;
  std::string kind;
  std::string status;
  std::string proposal_hash;
  std::uint32_t planned_tool_count = 0;
  std::int64_t estimated_additional_credits = 0;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  using R = AgentGroupApprovalV1;
  static constexpr auto json_record =
      json::record(payload_record("AgentGroupApprovalV1"), json::field("id", &R::id),
                   json::field("kind", &R::kind), json::field("status", &R::status),
                   json::field("proposal_hash", &R::proposal_hash),
                   json::field("planned_tool_count", &R::planned_tool_count),
                   json::field("estimated_additional_credits", &R::estimated_additional_credits),
                   json::field("title", &R::title, json::kDefault),
                   json::field("summary", &R::summary, json::kDefault));
};

struct AgentGroupClarificationV1 {
  std::string id;
  std::string status;
  std::optional<std::string> question;
  std::optional<std::string> recommended_answer;
  using R = AgentGroupClarificationV1;
  static constexpr auto json_record = json::record(
      payload_record("AgentGroupClarificationV1"), json::field("id", &R::id),
      json::field("status", &R::status), json::field("question", &R::question, json::kDefault),
      json::field("recommended_answer", &R::recommended_answer, json::kDefault));
};

struct AgentGroupArtifactV1 {
  std::string artifact_id;
  // Plain text, unlike the CanvasNodeRole of a node, so the reader accepts any string here.
  std::string role;
  std::optional<std::string> step_id;
  std::string mime;
  bool user_visible = false;
  using R = AgentGroupArtifactV1;
  static constexpr auto json_record = json::record(
      payload_record("AgentGroupArtifactV1"), json::field("artifact_id", &R::artifact_id),
      json::field("role", &R::role), json::field("step_id", &R::step_id, json::kDefault),
      json::field("mime", &R::mime), json::field("user_visible", &R::user_visible));
};

// The four lists are the only part that write_agent_group_payload_within_limit may shorten. The
// ids, status and other single values stay whole and take their share of the limit first.
struct AgentGroupNodePayloadV1 {
  std::uint8_t schema_version = 1;
  std::string run_id;
  std::optional<std::string> conversation_id;
  std::string skill_id;
  std::string status;
  std::optional<std::string> agent_runtime;
  std::optional<std::string> current_step;
  std::optional<std::uint8_t> progress;
  std::optional<std::int64_t> budget_credits;
  std::optional<std::int64_t> actual_credits;
  std::optional<VisualProfileRefV1> visual_profile;
  // Cut first when the text is too long, from the front of the list. The number to drop is found
  // by halving. With 10 events of which 3 must go, the range starts at 0 (too few) and 10
  // (enough); 5 fits, so enough becomes 5; 2 does not, so too few becomes 2; 3 fits, the two are
  // now 1 apart, and the last 7 events stay. This relies on the text getting shorter with each
  // dropped entry.
  std::vector<AgentGroupEventV1> events;
  std::vector<AgentGroupApprovalV1> approvals;
  std::vector<AgentGroupClarificationV1> clarifications;
  // Cut last, only once events, approvals and clarifications are all empty and the text is still
  // too long.
  std::vector<AgentGroupArtifactV1> artifacts;
  using R = AgentGroupNodePayloadV1;
  static constexpr auto json_record = json::record(
      payload_record("AgentGroupNodePayloadV1"), json::field("schema_version", &R::schema_version),
      json::field("run_id", &R::run_id),
      json::field("conversation_id", &R::conversation_id, json::kDefault),
      json::field("skill_id", &R::skill_id), json::field("status", &R::status),
      json::field("agent_runtime", &R::agent_runtime, json::kDefault),
      json::field("current_step", &R::current_step, json::kDefault),
      json::field("progress", &R::progress, json::kDefault),
      json::field("budget_credits", &R::budget_credits, json::kDefault),
      json::field("actual_credits", &R::actual_credits, json::kDefault),
      json::field("visual_profile", &R::visual_profile, json::kDefault),
      json::field("events", &R::events, json::kDefault),
      json::field("approvals", &R::approvals, json::kDefault),
      json::field("clarifications", &R::clarifications, json::kDefault),
      json::field("artifacts", &R::artifacts, json::kDefault));
};

std::expected<AgentGroupNodePayloadV1, std::string> read_agent_group_payload(
    const nlohmann::json& v);
// Every key written, in field order; lists always as arrays.
std::string write_agent_group_payload(const AgentGroupNodePayloadV1& p);

// The payload's text, kept within the 65,536-byte node payload limit: while it is larger, the
// oldest remaining event is dropped, then approvals, then clarifications, then artifacts.
// Counts and character caps alone cannot bound the bytes (a Chinese character takes three),
// and a payload over the limit would make every later projection of the run fail.
std::string write_agent_group_payload_within_limit(AgentGroupNodePayloadV1 p);

// ---- notes ------------------------------------------------------------------------------------
enum class CanvasNoteType { kText, kImages, kSection, kBubble };
// Texts are matched to enumerators by position, so both lists must keep the same order and length:
// kBubble is the fourth enumerator and takes "bubble". The parameter has no name because only its
// type matters, to pick the overload. The three enums below work the same way.
constexpr auto json_enum_texts(CanvasNoteType) {
  return std::array<std::string_view, 4>{"text", "images", "section", "bubble"};
}
enum class CanvasCellContentType { kText, kImage };
constexpr auto json_enum_texts(CanvasCellContentType) {
  return std::array<std::string_view, 2>{"text", "image"};
}
enum class CanvasCellAlign { kLeft, kCenter, kRight };
constexpr auto json_enum_texts(CanvasCellAlign) {
  return std::array<std::string_view, 3>{"left", "center", "right"};
}
enum class CanvasBubbleSide { kTop, kRight, kBottom, kLeft };
constexpr auto json_enum_texts(CanvasBubbleSide) {
  return std::array<std::string_view, 4>{"top", "right", "bottom", "left"};
}

struct CanvasCellImageRef {
  std::string asset_id;
  std::string token;
  using R = CanvasCellImageRef;
  static constexpr auto json_record =
      json::record(payload_record("CanvasCellImageRef"), json::field("asset_id", &R::asset_id),
                   json::field("token", &R::token));
};

// Reading checks only the shape of this record and does not look up either node.
struct CanvasCellGenerationRef {
  std::string session_node_id;
  std::optional<std::string> output_node_id;
  using R = CanvasCellGenerationRef;
  static constexpr auto json_record =
      json::record(payload_record("CanvasCellGenerationRef"),
                   json::field("session_node_id", &R::session_node_id),
                   json::field("output_node_id", &R::output_node_id, json::kDefault));
};

struct CanvasTextCell {
  std::optional<CanvasCellContentType> content_type;
  std::optional<std::string> id;
  std::string text;
  // The defaults of bold, italic and align serve cells built in code, where align starts as kLeft,
  // the first enumerator. In JSON all three keys are required.
  bool bold = false;
  bool italic = false;
  CanvasCellAlign align{};
  std::vector<CanvasCellImageRef> image_refs;
  std::optional<CanvasCellGenerationRef> generation_ref;
  using R = CanvasTextCell;
  static constexpr auto json_record = json::record(
      payload_record("CanvasTextCell"),
      json::field("content_type", &R::content_type, json::kDefault),
      json::field("id", &R::id, json::kDefault), json::field("text", &R::text),
      json::field("bold", &R::bold), json::field("italic", &R::italic),
      json::field("align", &R::align), json::field("image_refs", &R::image_refs, json::kDefault),
      json::field("generation_ref", &R::generation_ref, json::kDefault));
};

struct CanvasArtboard {
  std::optional<std::string> base_asset_id;  // must be there (maybe null) in the array form
  using R = CanvasArtboard;
  static constexpr auto json_record = json::record(payload_record("CanvasArtboard"),
                                                   json::field("base_asset_id", &R::base_asset_id));
};

struct CanvasBubbleTail {
  CanvasBubbleSide side{};
  std::uint8_t position = 0;
  using R = CanvasBubbleTail;
  static constexpr auto json_record =
      json::record(payload_record("CanvasBubbleTail"), json::field("side", &R::side),
                   json::field("position", &R::position));
};

struct NoteNodePayloadV1 {
  std::uint8_t schema_version = 1;
  std::string text;
  std::optional<CanvasNoteType> note_type;
  // The reader lets each inner list have its own length; the table rules are applied afterwards by
  // validate_node_payload.
  std::vector<std::vector<CanvasTextCell>> cells;
  std::vector<std::string> member_ids;
  std::optional<CanvasArtboard> artboard;
  std::optional<std::uint16_t> line_height_percent;
  std::optional<CanvasBubbleTail> bubble_tail;
  std::optional<std::string> title;
  // An absent list and an empty one are different values, and the writer keeps them apart as null
  // and [].
  std::optional<std::vector<double>> column_widths;
  std::optional<std::vector<double>> row_heights;
  using R = NoteNodePayloadV1;
  // Only schema_version and text are required: {"schema_version":1,"text":"hi"} reads as a note
  // with no note_type, no cells and no members. Give a field added later kDefault too, so that
  // notes stored without it can still be read.
  static constexpr auto json_record = json::record(
      payload_record("NoteNodePayloadV1"), json::field("schema_version", &R::schema_version),
      json::field("text", &R::text), json::field("note_type", &R::note_type, json::kDefault),
      json::field("cells", &R::cells, json::kDefault),
      json::field("member_ids", &R::member_ids, json::kDefault),
      json::field("artboard", &R::artboard, json::kDefault),
      json::field("line_height_percent", &R::line_height_percent, json::kDefault),
      json::field("bubble_tail", &R::bubble_tail, json::kDefault),
      json::field("title", &R::title, json::kDefault),
      json::field("column_widths", &R::column_widths, json::kDefault),
      json::field("row_heights", &R::row_heights, json::kDefault));
};

// A note that reads without error can still break the table, bubble or reference rules, so text
// meant for a node has to go through validate_node_payload.
std::expected<NoteNodePayloadV1, std::string> read_note_node_payload(const nlohmann::json& v);

}  // namespace qv::core::canvas
