// Records of the canvas declared here only to exercise the record tables against the reading
// rules and messages the canvas relies on; the real records live with the canvas code.
#include <gtest/gtest.h>

#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/json_record.h"
#include "support/json_write.h"

namespace qv::json {
namespace {

// The texts below stand in the order of the enumerators. kAgentGroup has the value 2 and
// "agent_group" is element 2, a pair that EnumTextsBothWays checks. Adding or moving an enumerator
// means doing the same in the array.
enum class CanvasNodeKind { kAsset, kPrompt, kAgentGroup, kNote };
// The parameter has no name because its value is not used: its type alone selects the overload for
// this enum.
constexpr auto json_enum_texts(CanvasNodeKind) {
  return std::array<std::string_view, 4>{"asset", "prompt", "agent_group", "note"};
}
enum class CanvasNodeRole { kReference, kOutput, kIntermediate, kFinal };
constexpr auto json_enum_texts(CanvasNodeRole) {
  // An unknown variant message lists these texts in array order, so reordering them changes the
  // messages expected in NewCanvasNodeRefusals.
  return std::array<std::string_view, 4>{"reference", "output", "intermediate", "final"};
}
enum class ThreadOrigin { kDirect, kGenerationBackfill, kAgentBackfill, kMergedLegacy };
constexpr auto json_enum_texts(ThreadOrigin) {
  return std::array<std::string_view, 4>{"direct", "generation_backfill", "agent_backfill",
                                         "merged_legacy"};
}
enum class CanvasViewMode { kCanvas, kTimeline };
constexpr auto json_enum_texts(CanvasViewMode) {
  // With two texts the refusal reads "expected `canvas` or `timeline`"; a third would change it to
  // the "one of" form and break the check in ViewInputAndLayoutUpdate.
  return std::array<std::string_view, 2>{"canvas", "timeline"};
}
enum class TimelineScope { kFocused, kAll };
constexpr auto json_enum_texts(TimelineScope) {
  return std::array<std::string_view, 2>{"focused", "all"};
}
enum class CanvasNoteType { kText, kImages, kSection, kBubble };
constexpr auto json_enum_texts(CanvasNoteType) {
  return std::array<std::string_view, 4>{"text", "images", "section", "bubble"};
}
// The text here is "image" in the singular, while CanvasNoteType has "images"; the two sets are
// not interchangeable.
enum class CanvasCellContentType { kText, kImage };
constexpr auto json_enum_texts(CanvasCellContentType) {
  return std::array<std::string_view, 2>{"text", "image"};
}
enum class CanvasCellAlign { kLeft, kCenter, kRight };
constexpr auto json_enum_texts(CanvasCellAlign) {
  return std::array<std::string_view, 3>{"left", "center", "right"};
}
// kLeft is the last value here but the first in CanvasCellAlign, so the numeric values of the two
// enums must not be mixed even though some texts coincide.
enum class CanvasBubbleSide { kTop, kRight, kBottom, kLeft };
constexpr auto json_enum_texts(CanvasBubbleSide) {
  return std::array<std::string_view, 4>{"top", "right", "bottom", "left"};
}

// ---- input records
// -------------------------------------------------------------------------------
struct NewCanvasNode {
  std::string id;
  std::string project_id;
  // An empty optional stands both for a key that is absent and for one that is null; after
  // reading, the two cases can no longer be told apart.
  std::optional<std::string> thread_id;
  CanvasNodeKind kind{};
  std::optional<std::string> asset_id;
  std::optional<CanvasNodeRole> role;
  // The payload travels as a string that contains JSON, not as a nested object, so reading a node
  // does not look inside it.
  std::string payload_json;
  double x = 0, y = 0, width = 0, height = 0;
  // The initialisers here only give a fresh record defined values. They are no defaults for
  // reading: a text without `zIndex` is refused as a missing field and does not yield 0.
  std::int64_t z_index = 0;
  bool position_locked = false;
  // Ties JSON keys to members. The order of the fields decides the positions in the array form,
  // the order of keys when writing, and the order in which missing fields are looked for. The
  // table has to follow the members it names, since the class is still incomplete at this point
  // and later members would not be found. Unknown keys are ignored, because the options do not ask
  // for a refusal.
  static constexpr auto json_record =
      record({.name = "NewCanvasNode"}, field("id", &NewCanvasNode::id),
             field("projectId", &NewCanvasNode::project_id),
             field("threadId", &NewCanvasNode::thread_id), field("kind", &NewCanvasNode::kind),
             field("assetId", &NewCanvasNode::asset_id), field("role", &NewCanvasNode::role),
             field("payloadJson", &NewCanvasNode::payload_json), field("x", &NewCanvasNode::x),
             field("y", &NewCanvasNode::y), field("width", &NewCanvasNode::width),
             field("height", &NewCanvasNode::height), field("zIndex", &NewCanvasNode::z_index),
             field("positionLocked", &NewCanvasNode::position_locked));
};

struct NewCreativeThread {
  std::string id, project_id, title;
  ThreadOrigin origin{};
  // The field order makes `["t","p","Title","direct"]` mean id, projectId, title and origin.
  // Swapping two string fields would still read without an error but put the values in the wrong
  // members.
  static constexpr auto json_record = record(
      {.name = "NewCreativeThread"}, field("id", &NewCreativeThread::id),
      field("projectId", &NewCreativeThread::project_id), field("title", &NewCreativeThread::title),
      field("origin", &NewCreativeThread::origin));
};

struct CanvasViewInput {
  std::string project_id;
  double pan_x = 0, pan_y = 0, zoom = 0;
  std::optional<double> source_panel_width, workspace_width;
  std::optional<std::string> active_node_id, focused_thread_id;
  // Value-initialised to kCanvas, yet the key is required: a text without `viewMode` fails instead
  // of falling back to the canvas view.
  CanvasViewMode view_mode{};
  TimelineScope timeline_scope{};
  static constexpr auto json_record =
      record({.name = "CanvasViewInput"}, field("projectId", &CanvasViewInput::project_id),
             field("panX", &CanvasViewInput::pan_x), field("panY", &CanvasViewInput::pan_y),
             field("zoom", &CanvasViewInput::zoom),
             field("sourcePanelWidth", &CanvasViewInput::source_panel_width),
             field("workspaceWidth", &CanvasViewInput::workspace_width),
             field("activeNodeId", &CanvasViewInput::active_node_id),
             field("focusedThreadId", &CanvasViewInput::focused_thread_id),
             field("viewMode", &CanvasViewInput::view_mode),
             field("timelineScope", &CanvasViewInput::timeline_scope));
};

// Stricter than NewCanvasNode although the keys overlap: an extra `note` is ignored there and
// refused here.
struct CanvasNodeLayoutUpdate {
  double x = 0, y = 0, width = 0, height = 0;
  std::int64_t z_index = 0;
  bool position_locked = false;
  static constexpr auto json_record =
      record({.name = "CanvasNodeLayoutUpdate", .unknown_keys = UnknownKeys::kRefuse},
             field("x", &CanvasNodeLayoutUpdate::x), field("y", &CanvasNodeLayoutUpdate::y),
             field("width", &CanvasNodeLayoutUpdate::width),
             field("height", &CanvasNodeLayoutUpdate::height),
             field("zIndex", &CanvasNodeLayoutUpdate::z_index),
             field("positionLocked", &CanvasNodeLayoutUpdate::position_locked));
};

// ---- node payloads
// ---------------------------------------------------------------------------------
constexpr RecordOptions payload(std::string_view name) {
  // Gives the payload records below one shared policy of refusing unknown keys. The array form is
  // left at its default, which accepts it. The name is held as a view, so the callers pass string
  // literals, which live as long as the program.
  return {.name = name, .unknown_keys = UnknownKeys::kRefuse};
}

struct AssetSnapshotV1 {
  std::string name;
  // Whole numbers from 0 to 4294967295 or null; -3 fails as an invalid value, and 10.5 as an
  // invalid type.
  std::optional<std::uint32_t> width, height;
  static constexpr auto json_record =
      record(payload("AssetSnapshotV1"), field("name", &AssetSnapshotV1::name),
             field("width", &AssetSnapshotV1::width), field("height", &AssetSnapshotV1::height));
};

struct VisualProfileRefV1 {
  std::string profile_id;
  // Signed, and no lower bound is applied when reading: PromptPayloadReadingRules accepts a
  // version of -1.
  std::int64_t version = 0;
  std::string hash;
  static constexpr auto json_record = record(
      payload("VisualProfileRefV1"), field("profile_id", &VisualProfileRefV1::profile_id),
      field("version", &VisualProfileRefV1::version), field("hash", &VisualProfileRefV1::hash));
};

struct PromptReferenceAssetV1 {
  std::string asset_id;
  AssetSnapshotV1 snapshot;
  // Both the record and its snapshot accept the array form, so `["a1",["n",null,20]]` reads as
  // asset a1 with name n, no width and height 20.
  static constexpr auto json_record = record(payload("PromptReferenceAssetV1"),
                                             field("asset_id", &PromptReferenceAssetV1::asset_id),
                                             field("snapshot", &PromptReferenceAssetV1::snapshot));
};

struct PromptNodePayloadV1 {
  // Reading checks this against the width of the type, so 256 is refused as not being a u8.
  std::uint8_t schema_version = 0;
  std::string text;
  std::optional<std::string> applied_prompt, provider, provider_session_id, job_id, turn_key, ratio;
  std::optional<VisualProfileRefV1> visual_profile;
  // Free text instead of an enum, so "anything at all" is accepted as a status.
  std::optional<std::string> status;
  std::vector<PromptReferenceAssetV1> reference_assets;
  using P = PromptNodePayloadV1;
  // The two flags on reference_assets work in opposite directions. kDefault lets the key be absent
  // when reading and leaves the list empty; kOmitWhenEmpty leaves the key out when writing an
  // empty list. An explicit null is still refused. The optional fields carry no flag and are
  // written as null when empty.
  static constexpr auto json_record = record(
      payload("PromptNodePayloadV1"), field("schema_version", &P::schema_version),
      field("text", &P::text), field("applied_prompt", &P::applied_prompt),
      field("provider", &P::provider), field("provider_session_id", &P::provider_session_id),
      field("job_id", &P::job_id), field("turn_key", &P::turn_key), field("ratio", &P::ratio),
      field("visual_profile", &P::visual_profile), field("status", &P::status),
      field("reference_assets", &P::reference_assets, kDefault | kOmitWhenEmpty));
};

struct AssetExecutionRefV1 {
  std::optional<std::string> job_id, turn_key, run_id, artifact_id;
  using E = AssetExecutionRefV1;
  // An empty member still shows up in the output: a reference with only a job and a turn is
  // written with `run_id` and `artifact_id` set to null.
  static constexpr auto json_record = record(
      payload("AssetExecutionRefV1"), field("job_id", &E::job_id), field("turn_key", &E::turn_key),
      field("run_id", &E::run_id), field("artifact_id", &E::artifact_id));
};

struct AssetNodePayloadV1 {
  std::uint8_t schema_version = 0;
  AssetSnapshotV1 snapshot;
  // An asset without an execution is written as `"execution":null`, so the key stays in the text.
  std::optional<AssetExecutionRefV1> execution;
  static constexpr auto json_record = record(
      payload("AssetNodePayloadV1"), field("schema_version", &AssetNodePayloadV1::schema_version),
      field("snapshot", &AssetNodePayloadV1::snapshot),
      field("execution", &AssetNodePayloadV1::execution));
};

struct AgentGroupEventV1 {
  std::int64_t seq = 0;
  std::string event_type;
  std::optional<std::string> step;
  // The type is the only bound seen when reading: 255 is accepted, 256 is out of range, and 50.5
  // is a wrong type.
  std::optional<std::uint8_t> progress;
  std::optional<std::string> summary;
  using E = AgentGroupEventV1;
  // The optional members could be absent from an object anyway; kDefault matters for the array
  // form, where it lets the trailing elements be left off. `[3,"x"]` is therefore complete, while
  // `[3]` lacks event_type, which has no default.
  static constexpr auto json_record =
      record(payload("AgentGroupEventV1"), field("seq", &E::seq),
             field("event_type", &E::event_type), field("step", &E::step, kDefault),
             field("progress", &E::progress, kDefault), field("summary", &E::summary, kDefault));
};

struct CanvasCellImageRef {
  std::string asset_id, token;
  static constexpr auto json_record =
      record(payload("CanvasCellImageRef"), field("asset_id", &CanvasCellImageRef::asset_id),
             field("token", &CanvasCellImageRef::token));
};

struct CanvasCellGenerationRef {
  std::string session_node_id;
  std::optional<std::string> output_node_id;
  using G = CanvasCellGenerationRef;
  // With session_node_id and output_node_id as the full set of keys, a `job_id` inside a
  // generation reference is refused instead of being dropped silently.
  static constexpr auto json_record =
      record(payload("CanvasCellGenerationRef"), field("session_node_id", &G::session_node_id),
             field("output_node_id", &G::output_node_id, kDefault));
};

struct CanvasTextCell {
  std::optional<CanvasCellContentType> content_type;
  std::optional<std::string> id;
  std::string text;
  bool bold = false, italic = false;
  // Starts out as kLeft, but a cell has to state its alignment: a null is refused as neither
  // string nor map.
  CanvasCellAlign align{};
  std::vector<CanvasCellImageRef> image_refs;
  std::optional<CanvasCellGenerationRef> generation_ref;
  using C = CanvasTextCell;
  // The defaulted content_type and id come before required fields, so the array form has to fill
  // them with null, as in `[null,null,"t",true,false,"right"]`. The two defaulted fields at the
  // end can be left off, which makes six elements enough out of eight.
  static constexpr auto json_record =
      record(payload("CanvasTextCell"), field("content_type", &C::content_type, kDefault),
             field("id", &C::id, kDefault), field("text", &C::text), field("bold", &C::bold),
             field("italic", &C::italic), field("align", &C::align),
             field("image_refs", &C::image_refs, kDefault),
             field("generation_ref", &C::generation_ref, kDefault));
};

struct CanvasArtboard {
  std::optional<std::string> base_asset_id;  // must be there in the array form
  // Without kDefault the element itself is required even though its value may be null: `[null]`
  // gives an artboard with no base asset, and `[]` is refused with length 0.
  static constexpr auto json_record =
      record(payload("CanvasArtboard"), field("base_asset_id", &CanvasArtboard::base_asset_id));
};

struct CanvasBubbleTail {
  CanvasBubbleSide side{};
  // Limited by its type alone when read, so 300 is refused as out of range for u8.
  std::uint8_t position = 0;
  static constexpr auto json_record =
      record(payload("CanvasBubbleTail"), field("side", &CanvasBubbleTail::side),
             field("position", &CanvasBubbleTail::position));
};

struct NoteNodePayloadV1 {
  std::uint8_t schema_version = 0;
  std::string text;
  std::optional<CanvasNoteType> note_type;
  // A list of rows, each a list of cells. An object placed where a row belongs is refused as
  // "expected a sequence" before any cell field is considered.
  std::vector<std::vector<CanvasTextCell>> cells;
  std::vector<std::string> member_ids;
  std::optional<CanvasArtboard> artboard;
  std::optional<std::uint16_t> line_height_percent;
  std::optional<CanvasBubbleTail> bubble_tail;
  std::optional<std::string> title;
  // An optional around the list allows null here, which plain lists such as cells refuse. It also
  // keeps "no widths given" apart from an empty list.
  std::optional<std::vector<double>> column_widths, row_heights;
  using N = NoteNodePayloadV1;
  // The strings in the last case of NotePayloadReadingRules repeat these keys in this order, so
  // adding, renaming or moving a field has to be matched there.
  static constexpr auto json_record =
      record(payload("NoteNodePayloadV1"), field("schema_version", &N::schema_version),
             field("text", &N::text), field("note_type", &N::note_type, kDefault),
             field("cells", &N::cells, kDefault), field("member_ids", &N::member_ids, kDefault),
             field("artboard", &N::artboard, kDefault),
             field("line_height_percent", &N::line_height_percent, kDefault),
             field("bubble_tail", &N::bubble_tail, kDefault), field("title", &N::title, kDefault),
             field("column_widths", &N::column_widths, kDefault),
             field("row_heights", &N::row_heights, kDefault));
};

// Exercises the edge of an empty table: `{}` reads, and any key at all is refused with "there are
// no fields".
struct NoFields {
  static constexpr auto json_record = record(payload("NoFields"));
};

// Turns the array form off, so `["a"]` fails as a wrong type although its single element would fit
// the field.
struct ObjectOnly {
  std::string a;
  static constexpr auto json_record =
      record({.name = "ObjectOnly", .array_form = false}, field("a", &ObjectOnly::a));
};

// Parses with the default options, so a repeated key reaches the reader as its later value. The
// refusal cases depend on this, since they append a bad value after a good one for the same key.
nlohmann::json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error();
  return v.value_or(nullptr);
}

template <class T>
std::string outcome(std::string_view text) {
  auto r = read_json<T>(parsed(text));
  return r ? "ok" : r.error();
}

template <class T>
T read_ok(std::string_view text) {
  // A failed read is recorded and a default T is returned, so the checks that follow still run and
  // may report further mismatches. T must be default constructible for this.
  auto r = read_json<T>(parsed(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r.value_or(T{});
}

template <class T>
std::string written(const T& value) {
  // On a failed write the text becomes empty, which then also fails the comparison at the call
  // site.
  auto text = write_json_text(value);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Deliberately lacks the closing brace, which node_with supplies. The keys present are the ones a
// node cannot do without; threadId, assetId and role are left for the tests to add.
constexpr std::string_view kNode =
    R"({"id":"n1","projectId":"p","kind":"asset","payloadJson":"{}","x":10,"y":2.5,)"
    R"("width":100,"height":50,"zIndex":3,"positionLocked":false)";

// Extra members go after the base ones, so an extra that repeats a key overrides it:
// `"positionLocked":0` replaces the false in kNode. With an empty extra no comma is added, which
// would otherwise be a trailing comma and a syntax error.
std::string node_with(std::string_view extra) {
  std::string text(kNode);
  if (!extra.empty()) {
    text += ',';
    text += extra;
  }
  return text + "}";
}

TEST(JsonRecords, NewCanvasNodeReadsByKey) {
  // The `note` member is not in the record's table, and its array value is skipped without an
  // error.
  const auto node = read_ok<NewCanvasNode>(node_with(R"("threadId":null,"note":[1,2])"));
  EXPECT_EQ(node.id, "n1");
  EXPECT_EQ(node.kind, CanvasNodeKind::kAsset);
  EXPECT_EQ(node.thread_id, std::nullopt);
  EXPECT_EQ(node.asset_id, std::nullopt);
  EXPECT_EQ(node.role, std::nullopt);
  EXPECT_EQ(node.x, 10.0);
  EXPECT_EQ(node.z_index, 3);

  // An enum may also be written as a map with one key whose value is null, so `{"final":null}`
  // means the same as "final".
  const auto with_role = read_ok<NewCanvasNode>(node_with(R"("role":{"final":null})"));
  EXPECT_EQ(with_role.role, CanvasNodeRole::kFinal);
  EXPECT_EQ(read_ok<NewCanvasNode>(node_with(R"("role":null)")).role, std::nullopt);
}

TEST(JsonRecords, NewCanvasNodeRefusals) {
  const std::string full(kNode);
  // The rows fall into groups: missing fields, wrong kinds of value, the map form of an enum, the
  // order in which errors are found, and the outer shape. For the sort order, `assetId` comes
  // before `height` and `height` before `kind`, so the bad assetId is reported first. The array in
  // the last row stops after zIndex, 12 of 13 elements.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"n","projectId":"p","kind":"note","payloadJson":"","x":0,"y":0,"width":1,)"
       R"("height":1,"positionLocked":true})",
       "missing field `zIndex`"},
      {R"({"id":"n","projectId":"p","kind":"note","payloadJson":"","x":0,"y":0,"width":1,)"
       R"("height":1,"zIndex":0})",
       "missing field `positionLocked`"},
      {node_with(R"("positionLocked":0)"), "invalid type: integer `0`, expected a boolean"},
      {node_with(R"("zIndex":2.0)"), "invalid type: floating point `2.0`, expected i64"},
      {node_with(R"("zIndex":2.5)"), "invalid type: floating point `2.5`, expected i64"},
      {node_with(R"("zIndex":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {node_with(R"("role":"Final")"),
       "unknown variant `Final`, expected one of `reference`, `output`, `intermediate`, `final`"},
      {node_with(R"("role":{"final":1})"), "invalid type: integer `1`, expected unit"},
      {node_with(R"("role":{})"), "invalid value: map, expected map with a single key"},
      {node_with(R"("role":{"final":null,"output":null})"),
       "invalid value: map, expected map with a single key"},
      {node_with(R"("role":3)"), "invalid type: integer `3`, expected string or map"},
      {node_with(R"("kind":null)"), "invalid type: null, expected string or map"},
      {node_with(R"("kind":"Asset")"),
       "unknown variant `Asset`, expected one of `asset`, `prompt`, `agent_group`, `note`"},
      // Values are read before missing fields are looked for.
      {R"({"projectId":"p","height":"tall"})", "invalid type: string \"tall\", expected f64"},
      // Of two bad values the key that sorts first decides.
      {node_with(R"("kind":5,"height":null,"assetId":7)"),
       "invalid type: integer `7`, expected a string"},
      {node_with(R"("kind":5,"height":null)"), "invalid type: null, expected f64"},
      {R"("x")", "invalid type: string \"x\", expected struct NewCanvasNode"},
      {R"(["n","p",null,"asset",null,null,"{}",0,0,1,1,0])",
       "invalid length 12, expected struct NewCanvasNode with 13 elements"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(outcome<NewCanvasNode>(text), message) << text;
}

TEST(JsonRecords, ArrayFormOfInputRecords) {
  const auto thread = read_ok<NewCreativeThread>(R"(["t","p","Title","direct"])");
  // Same thread in object form with the keys reversed; the members are found by name, so their
  // order in the text has no effect.
  const auto same =
      read_ok<NewCreativeThread>(R"({"origin":"direct","title":"Title","projectId":"p","id":"t"})");
  // The written texts are compared because the record declares no equality operator.
  EXPECT_EQ(written(thread), written(same));
  EXPECT_EQ(written(thread), R"({"id":"t","projectId":"p","title":"Title","origin":"direct"})");
  // Too short and too long an array are worded differently: a short one names the struct and its
  // element count, while a long one says "expected fewer elements in array".
  EXPECT_EQ(outcome<NewCreativeThread>(R"(["t","p","Title"])"),
            "invalid length 3, expected struct NewCreativeThread with 4 elements");
  EXPECT_EQ(outcome<NewCreativeThread>(R"(["t","p","Title","direct",1])"),
            "invalid length 5, expected fewer elements in array");
  // A bad element is reported before the length.
  EXPECT_EQ(outcome<NewCreativeThread>(R"(["t",1,"Title","direct",1])"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(outcome<ObjectOnly>(R"(["a"])"), "invalid type: sequence, expected struct ObjectOnly");
  // Lists of records.
  EXPECT_EQ(outcome<std::vector<NewCreativeThread>>(R"({"id":"t"})"),
            "invalid type: map, expected a sequence");
  // The first list element is in array form and the second in object form, so each may choose its
  // own. The second also lacks title and origin, but projectId comes first in the table and is the
  // one named.
  EXPECT_EQ(outcome<std::vector<NewCreativeThread>>(R"([["t","p","T","direct"],{"id":"t"}])"),
            "missing field `projectId`");
}

TEST(JsonRecords, ViewInputAndLayoutUpdate) {
  // Left open and without `viewMode`, so that the same prefix can show the missing field, a good
  // value and a wrongly capitalised one.
  constexpr std::string_view view =
      R"({"projectId":"p","panX":0,"panY":0,"zoom":1,"sourcePanelWidth":null,)"
      R"("timelineScope":"all")";
  EXPECT_EQ(outcome<CanvasViewInput>(std::string(view) + "}"), "missing field `viewMode`");
  const auto v = read_ok<CanvasViewInput>(std::string(view) + R"(,"viewMode":"timeline"})");
  EXPECT_EQ(v.view_mode, CanvasViewMode::kTimeline);
  EXPECT_EQ(v.timeline_scope, TimelineScope::kAll);
  EXPECT_EQ(v.source_panel_width, std::nullopt);
  EXPECT_EQ(outcome<CanvasViewInput>(std::string(view) + R"(,"viewMode":"Canvas"})"),
            "unknown variant `Canvas`, expected `canvas` or `timeline`");

  // Complete apart from the closing brace, so that the refusal below can come only from the added
  // key.
  constexpr std::string_view layout =
      R"({"x":1,"y":2,"width":3,"height":4,"zIndex":5,"positionLocked":true)";
  EXPECT_EQ(read_ok<CanvasNodeLayoutUpdate>(std::string(layout) + "}").z_index, 5);
  EXPECT_EQ(outcome<CanvasNodeLayoutUpdate>(std::string(layout) + R"(,"note":1})"),
            "unknown field `note`, expected one of `x`, `y`, `width`, `height`, `zIndex`, "
            "`positionLocked`");
  EXPECT_EQ(outcome<NoFields>(R"({"a":1})"), "unknown field `a`, there are no fields");
  EXPECT_EQ(outcome<NoFields>("{}"), "ok");
}

// Copies the keys of PromptNodePayloadV1 in table order for the two unknown-field rows; a change
// to that table has to be made here too.
constexpr std::string_view kPromptKeys =
    "one of `schema_version`, `text`, `applied_prompt`, `provider`, `provider_session_id`, "
    "`job_id`, `turn_key`, `ratio`, `visual_profile`, `status`, `reference_assets`";

TEST(JsonRecords, PromptPayloadReadingRules) {
  // Several rows hold two faults to show which is reported. With `"Text"` the unknown key wins
  // over the missing `text`, and with `"ratio":5` the wrong type does. Inside a reference asset
  // the unknown `x` likewise comes before the missing snapshot. An error in a nested record is
  // passed up as it is, with no path to the place.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"schema_version":1,"text":"t","seed":1})",
       "unknown field `seed`, expected " + std::string(kPromptKeys)},
      {R"({"schema_version":1,"Text":"t"})",
       "unknown field `Text`, expected " + std::string(kPromptKeys)},
      {R"({"schema_version":1,"ratio":5})", "invalid type: integer `5`, expected a string"},
      {R"({"schema_version":1})", "missing field `text`"},
      {R"({"schema_version":1,"text":"t","reference_assets":null})",
       "invalid type: null, expected a sequence"},
      {R"({"schema_version":1,"text":"t","visual_profile":2})",
       "invalid type: integer `2`, expected struct VisualProfileRefV1"},
      {R"({"schema_version":1,"text":"t","visual_profile":{"profile_id":"v","version":1}})",
       "missing field `hash`"},
      {R"({"schema_version":1,"text":"t","visual_profile":)"
       R"({"profile_id":"v","version":9223372036854775808,"hash":"h"}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"schema_version":1,"text":"t","reference_assets":[)"
       R"({"asset_id":"a","snapshot":{"name":"n","width":-3}}]})",
       "invalid value: integer `-3`, expected u32"},
      {R"({"schema_version":1,"text":"t","reference_assets":[)"
       R"({"asset_id":"a","snapshot":{"name":"n","height":10.5}}]})",
       "invalid type: floating point `10.5`, expected u32"},
      {R"({"schema_version":1,"text":"t","reference_assets":[{"asset_id":"a","x":1}]})",
       "unknown field `x`, expected `asset_id` or `snapshot`"},
      {R"({"schema_version":1,"text":"t","reference_assets":["a"]})",
       "invalid type: string \"a\", expected struct PromptReferenceAssetV1"},
      {R"({"schema_version":256,"text":"t"})", "invalid value: integer `256`, expected u8"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(outcome<PromptNodePayloadV1>(text), message) << text;
  }
  const auto p = read_ok<PromptNodePayloadV1>(
      R"({"schema_version":1,"text":"t","status":"anything at all","visual_profile":)"
      R"({"profile_id":"v","version":-1,"hash":"h"}})");
  EXPECT_EQ(p.status, "anything at all");
  EXPECT_EQ(p.visual_profile->version, -1);
}

TEST(JsonRecords, PromptPayloadWrittenForm) {
  const auto minimal = read_ok<PromptNodePayloadV1>(R"({"schema_version":1,"text":"t"})");
  EXPECT_TRUE(minimal.reference_assets.empty());
  // The expected text spells out ten keys with null for the empty optionals; `reference_assets` is
  // the one left out, because its list is empty.
  constexpr std::string_view kMinimal =
      R"({"schema_version":1,"text":"t","applied_prompt":null,"provider":null,)"
      R"("provider_session_id":null,"job_id":null,"turn_key":null,"ratio":null,)"
      R"("visual_profile":null,"status":null})";
  EXPECT_EQ(written(minimal), kMinimal);
  // An explicit empty list and an absent key lead to the same output, so reading and writing back
  // can shorten a text without changing its meaning.
  EXPECT_EQ(written(read_ok<PromptNodePayloadV1>(
                R"({"schema_version":1,"text":"t","reference_assets":[],"visual_profile":null})")),
            kMinimal);

  // A key written twice in the stored text counts once, with its later value.
  auto twice = parse_json(R"({"schema_version":1,"text":"a","text":"b"})");
  // Uses parse_json directly and must stop on failure, because the result is dereferenced in the
  // next check.
  ASSERT_TRUE(twice);
  EXPECT_EQ(read_json<PromptNodePayloadV1>(*twice)->text, "b");

  const auto full = read_ok<PromptNodePayloadV1>(
      R"({"text":"画","schema_version":1,"reference_assets":[["a1",["n",null,20]]],)"
      R"("visual_profile":{"hash":"h","version":2,"profile_id":"v"}})");
  // Output follows the table instead of the input: the text began with `text` and comes back with
  // `schema_version` first. The assets read from arrays are written as objects, and the non-ASCII
  // character stays as it is instead of turning into an escape.
  EXPECT_EQ(written(full),
            R"({"schema_version":1,"text":"画","applied_prompt":null,"provider":null,)"
            R"("provider_session_id":null,"job_id":null,"turn_key":null,"ratio":null,)"
            R"("visual_profile":{"profile_id":"v","version":2,"hash":"h"},"status":null,)"
            R"("reference_assets":[{"asset_id":"a1","snapshot":{"name":"n","width":null,)"
            R"("height":20}}]})");
}

TEST(JsonRecords, AssetPayloadWrittenForm) {
  const auto a =
      read_ok<AssetNodePayloadV1>(R"({"schema_version":1,"snapshot":{"name":"x","width":null}})");
  EXPECT_EQ(a.snapshot.width, std::nullopt);
  EXPECT_EQ(written(a), R"({"schema_version":1,"snapshot":{"name":"x","width":null,"height":null},)"
                        R"("execution":null})");
  // Built by aggregate initialisation, so the values follow the order of member declaration. The
  // static table takes no slot. 4294967295 is the largest width the type holds and must be written
  // without turning negative.
  AssetNodePayloadV1 b{1, {"y", 4294967295u, 1}, AssetExecutionRefV1{"j", "k", {}, {}}};
  EXPECT_EQ(written(b),
            R"({"schema_version":1,"snapshot":{"name":"y","width":4294967295,"height":1},)"
            R"("execution":{"job_id":"j","turn_key":"k","run_id":null,"artifact_id":null}})");
  // Feeds the written text back through the parser and reader, so both directions have to agree on
  // the nested, optional record.
  EXPECT_EQ(read_json<AssetNodePayloadV1>(parsed(written(b)))->execution->turn_key, "k");
}

TEST(JsonRecords, DefaultedFieldsInArrayForm) {
  const auto e = read_ok<AgentGroupEventV1>(R"([3,"x"])");
  EXPECT_EQ(e.seq, 3);
  EXPECT_EQ(e.event_type, "x");
  EXPECT_EQ(e.progress, std::nullopt);
  // Two elements would have been enough, but the message gives the full count of 5, defaulted
  // fields included.
  EXPECT_EQ(outcome<AgentGroupEventV1>("[3]"),
            "invalid length 1, expected struct AgentGroupEventV1 with 5 elements");
  // The null is accepted for the optional step, so reading moves on to the fourth element,
  // progress, where 256 is out of range.
  EXPECT_EQ(outcome<AgentGroupEventV1>(R"([3,"x",null,256])"),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(outcome<AgentGroupEventV1>(R"({"seq":1,"event_type":"x","progress":50.5})"),
            "invalid type: floating point `50.5`, expected u8");
  EXPECT_EQ(read_ok<AgentGroupEventV1>(R"({"seq":1,"event_type":"x","progress":255})").progress,
            255);
}

// The smallest cell that reads: the four keys without a default and nothing else. The remaining
// optional and list members stay empty.
constexpr std::string_view kCell = R"({"text":"","bold":false,"italic":false,"align":"left"})";

// Puts the required keys first, so a test passes just the members it is about; as in node_with,
// the comma is added only when there is something to follow it.
std::string note_with(std::string_view extra) {
  std::string text = R"({"schema_version":1,"text":"n")";
  if (!extra.empty()) {
    text += ',';
    text += extra;
  }
  return text + "}";
}

TEST(JsonRecords, NotePayloadReadingRules) {
  // Unknown keys are met in the same key-ordered pass as the values. For `"zoom":1,"cells":null`
  // the reader reaches `cells` first and reports the null, not the unknown `zoom`. The other rows
  // take the rules for enums, widths, lengths and nested records through a larger payload.
  const std::pair<std::string, std::string> cases[] = {
      {note_with(R"("note_type":"Text")"),
       "unknown variant `Text`, expected one of `text`, `images`, `section`, `bubble`"},
      {note_with(R"("note_type":{"bubble":1})"), "invalid type: integer `1`, expected unit"},
      {note_with(R"("note_type":{})"), "invalid value: map, expected map with a single key"},
      {note_with(R"("line_height_percent":165.0)"),
       "invalid type: floating point `165.0`, expected u16"},
      {note_with(R"("line_height_percent":70000)"), "invalid value: integer `70000`, expected u16"},
      {note_with(R"("bubble_tail":{"side":"top","position":300})"),
       "invalid value: integer `300`, expected u8"},
      {note_with(R"("bubble_tail":["left"])"),
       "invalid length 1, expected struct CanvasBubbleTail with 2 elements"},
      {note_with(R"("bubble_tail":"left")"),
       "invalid type: string \"left\", expected struct CanvasBubbleTail"},
      {note_with(R"("column_widths":[1,null])"), "invalid type: null, expected f64"},
      {note_with(R"("cells":null)"), "invalid type: null, expected a sequence"},
      {note_with(R"("cells":[{"a":1}])"), "invalid type: map, expected a sequence"},
      {note_with(R"("artboard":[])"),
       "invalid length 0, expected struct CanvasArtboard with 1 element"},
      {note_with(R"("artboard":{"x":1})"), "unknown field `x`, expected `base_asset_id`"},
      {note_with(R"("cells":[[{"text":"","bold":false,"italic":false,"align":"left",)"
                 R"("generation_ref":{"session_node_id":"s","job_id":"j"}}]])"),
       "unknown field `job_id`, expected `session_node_id` or `output_node_id`"},
      {note_with(R"("cells":[[{"text":"","bold":false,"italic":false,"align":null}]])"),
       "invalid type: null, expected string or map"},
      {note_with(R"("cells":[[{"text":"","bold":false,"align":"left"}]])"),
       "missing field `italic`"},
      {note_with(R"("zoom":1,"cells":null)"), "invalid type: null, expected a sequence"},
      {note_with(R"("workflow_container":true)"),
       "unknown field `workflow_container`, expected one of `schema_version`, `text`, "
       "`note_type`, `cells`, `member_ids`, `artboard`, `line_height_percent`, `bubble_tail`, "
       "`title`, `column_widths`, `row_heights`"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(outcome<NoteNodePayloadV1>(text), message) << text;
  }
}

TEST(JsonRecords, NotePayloadAccepted) {
  const auto bare = read_ok<NoteNodePayloadV1>(R"({"schema_version":1,"text":""})");
  EXPECT_EQ(bare.note_type, std::nullopt);
  EXPECT_TRUE(bare.cells.empty());
  EXPECT_TRUE(bare.member_ids.empty());

  // Mixes the accepted spellings in one text: the map form of an enum, arrays for the artboard and
  // the tail, and a row with one cell as an object and one as an array. The tail `["left",71]`
  // fills side and then position.
  const auto n = read_ok<NoteNodePayloadV1>(
      note_with(std::string(R"("note_type":{"bubble":null},"title":null,)") +
                R"("column_widths":[1,3],"artboard":[null],"bubble_tail":["left",71],)" +
                R"("cells":[[)" + std::string(kCell) + R"(,[null,null,"t",true,false,"right"]]])"));
  EXPECT_EQ(n.note_type, CanvasNoteType::kBubble);
  EXPECT_EQ(n.title, std::nullopt);
  EXPECT_EQ(n.column_widths, (std::vector<double>{1.0, 3.0}));
  // Ends the test if the artboard is absent, since the next check dereferences it. An artboard
  // without a base asset is still an artboard, so the two checks are distinct.
  ASSERT_TRUE(n.artboard);
  EXPECT_EQ(n.artboard->base_asset_id, std::nullopt);
  EXPECT_EQ(n.bubble_tail->side, CanvasBubbleSide::kLeft);
  EXPECT_EQ(n.bubble_tail->position, 71);
  // The later checks index the second cell, so the size has to be settled first; at() raises an
  // exception if there is no row.
  ASSERT_EQ(n.cells.at(0).size(), 2u);
  EXPECT_EQ(n.cells[0][0].content_type, std::nullopt);
  EXPECT_EQ(n.cells[0][1].align, CanvasCellAlign::kRight);
  EXPECT_TRUE(n.cells[0][1].bold);
}

TEST(JsonRecords, RecordTextRefusesDuplicateMembers) {
  // Reading straight from text refuses a repeated key, whereas parse_json followed by read_json
  // keeps the later value, as PromptPayloadWrittenForm shows. Column 18 is the closing quote of
  // the second `name`.
  EXPECT_EQ(read_json_text<AssetSnapshotV1>(R"({"name":"a","name":"b"})").error(),
            "duplicate field `name` at line 1 column 18");
  EXPECT_EQ(read_json_text<AssetSnapshotV1>(R"({"width":1})").error(), "missing field `name`");
  // The result variant carries an application error, which formats with a "json: " prefix; the
  // message after it is the parser's own, here for a text that ends after 8 bytes.
  const auto r = read_json_text_result<AssetSnapshotV1>("{\"name\":");
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), "json: EOF while parsing a value at line 1 column 8");
  EXPECT_EQ(read_json_text<AssetSnapshotV1>(R"( {"name":"a","width":7} )")->width, 7u);
}

TEST(JsonRecords, EnumTextsBothWays) {
  EXPECT_EQ(enum_text(CanvasNodeKind::kAgentGroup), "agent_group");
  // Matching is exact: "note" is found, while "Note" and an empty text give no value instead of
  // falling back to the first enumerator.
  EXPECT_EQ(enum_from_text<CanvasNodeKind>("note"), CanvasNodeKind::kNote);
  EXPECT_EQ(enum_from_text<CanvasNodeKind>("Note"), std::nullopt);
  EXPECT_EQ(enum_from_text<CanvasNodeRole>(""), std::nullopt);
}

}  // namespace
}  // namespace qv::json
