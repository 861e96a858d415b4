// Node payloads through the one check every node write uses: size, schema version, the strict
// readers and the note rules, with the exact texts the user sees.
#include "core/canvas/payloads.h"

#include <gtest/gtest.h>

#include <string>

#include "core/assets/asset.h"
#include "core/canvas/nodes.h"
#include "support/json_parse.h"

namespace qv::core::canvas {
namespace {

using K = CanvasNodeKind;

// Reduces the validator's answer to one string, "ok" or the formatted message, so the tables can
// compare accepted and refused payloads in the same way. The kind picks both the reader and the
// size limit.
std::string check(K kind, std::string_view payload) {
  auto r = validate_node_payload(kind, payload);
  return r ? "ok" : format_app_error(to_app_error(r.error()));
}

// The three key lists are part of the expected message, so their order matters as much as their
// names: a key added to a payload or moved within it changes the text.
const std::string kPromptKeys =
    "one of `schema_version`, `text`, `applied_prompt`, `provider`, `provider_session_id`, "
    "`job_id`, `turn_key`, `ratio`, `visual_profile`, `status`, `reference_assets`";
const std::string kAgentKeys =
    "one of `schema_version`, `run_id`, `conversation_id`, `skill_id`, `status`, "
    "`agent_runtime`, `current_step`, `progress`, `budget_credits`, `actual_credits`, "
    "`visual_profile`, `events`, `approvals`, `clarifications`, `artifacts`";
const std::string kNoteKeys =
    "one of `schema_version`, `text`, `note_type`, `cells`, `member_ids`, `artboard`, "
    "`line_height_percent`, `bubble_tail`, `title`, `column_widths`, `row_heights`";
constexpr std::string_view kPc = "project canvas: ";
constexpr std::string_view kBad = "project canvas: invalid creative JSON: ";

// pc() is for refusals by the size and version gate, bad() for JSON that cannot be parsed or that
// a reader refuses. Messages of the note rules also lack the "invalid creative JSON" part.
std::string pc(std::string_view s) { return std::string(kPc) + std::string(s); }
std::string bad(std::string_view s) { return std::string(kBad) + std::string(s); }

// A payload of exactly `size` bytes of the given kind's minimal form.
std::string padded(std::string_view head, std::size_t size) {
  // The head is an open object without its closing brace, since the text field is appended to it.
  std::string p(head);
  p += R"(,"text":")";
  // The 2 leaves room for the closing quote and brace. With the 19-byte head used here, p holds 28
  // bytes after the text key, so 65536 needs 65506 fillers: 28 + 65506 + 2 = 65536. The size must
  // be at least p.size() + 2, because the subtraction is unsigned.
  p.append(size - p.size() - 2, 'x');
  p += "\"}";
  return p;
}

TEST(NodePayloadCheck, SizeAndSchemaVersionGate) {
  const std::string prompt_ok = padded(R"({"schema_version":1)", 65536);
  // The limit is inclusive, so the test is only meaningful if the helper hits the exact size; this
  // is asserted before the result is used.
  ASSERT_EQ(prompt_ok.size(), 65536u);
  EXPECT_EQ(check(K::kPrompt, prompt_ok), "ok");
  EXPECT_EQ(check(K::kPrompt, padded(R"({"schema_version":1)", 65537)),
            pc("creative node payload exceeds 65536 bytes"));
  // Limits count UTF-8 bytes: 21846 three-byte characters are 65,538 bytes.
  std::string cjk = R"({"schema_version":1,"text":")";
  // The string has fewer than 22,000 characters, so a check that counted characters would let it
  // through.
  for (int i = 0; i < 21846; ++i) cjk += "画";
  cjk += "\"}";
  EXPECT_EQ(check(K::kPrompt, cjk), pc("creative node payload exceeds 65536 bytes"));
  // A note may be far larger than a prompt: 1 << 20 is 1,048,576 bytes, sixteen times the prompt
  // limit, and is accepted. The next two checks sit on the note limit and one byte past it.
  EXPECT_EQ(check(K::kNote, padded(R"({"schema_version":1)", 1 << 20)), "ok");
  EXPECT_EQ(check(K::kNote, padded(R"({"schema_version":1)", 4194304)), "ok");
  EXPECT_EQ(check(K::kNote, padded(R"({"schema_version":1)", 4194305)),
            pc("creative node payload exceeds 4194304 bytes"));

  const std::string missing = pc("creative node payload is missing integer schema_version");
  // A string, 1.0, -1, an absent key and values that are not objects share one message: the
  // version must be written as a nonnegative integer. Several of these also lack text, but the
  // version is checked before the reader looks at fields.
  for (const char* p : {R"({"schema_version":"1","text":"t"})", R"({"schema_version":1.0})",
                        R"({"schema_version":-1})", R"({"text":"t"})", "[]", "1"}) {
    EXPECT_EQ(check(K::kPrompt, p), missing) << p;
  }
  EXPECT_EQ(check(K::kPrompt, R"({"schema_version":2,"text":"t"})"),
            pc("unsupported creative node payload schema_version 2"));
  // Zero is a valid integer, so it counts as an unsupported version and not as a missing one. The
  // missing text is not reported because this check comes first.
  EXPECT_EQ(check(K::kPrompt, R"({"schema_version":0})"),
            pc("unsupported creative node payload schema_version 0"));
  // The comma before the brace is a syntax error. Only the prefix and the presence of a position
  // are checked, which leaves the parser's own wording free to change.
  const auto trailing = check(K::kPrompt, R"({"schema_version":1,"text":"t",})");
  EXPECT_TRUE(trailing.starts_with(std::string(kBad))) << trailing;
  EXPECT_NE(trailing.find("line 1 column"), std::string::npos) << trailing;
}

TEST(NodePayloadCheck, PromptAndAssetReaders) {
  // Keys are case-sensitive and unknown ones are refused, but a repeated key is accepted.
  // reference_assets may be left out yet not be null. A struct may also be written as an array in
  // field order, as ["a",{...}] is read as asset_id and snapshot. The profile version may be
  // negative, while a width must fit u32, so -3 is refused as a value and not as a type.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"schema_version":1})", bad("missing field `text`")},
      {R"({"schema_version":1,"text":"t","seed":1})",
       bad("unknown field `seed`, expected " + kPromptKeys)},
      {R"({"schema_version":1,"Text":"t"})", bad("unknown field `Text`, expected " + kPromptKeys)},
      // A bad value is reported before a missing key.
      {R"({"schema_version":1,"ratio":9})", bad("invalid type: integer `9`, expected a string")},
      {R"({"schema_version":1,"text":"t","reference_assets":null})",
       bad("invalid type: null, expected a sequence")},
      {R"({"schema_version":1,"text":"t","visual_profile":2})",
       bad("invalid type: integer `2`, expected struct VisualProfileRefV1")},
      {R"({"schema_version":1,"text":"t","visual_profile":{"profile_id":"v","version":1}})",
       bad("missing field `hash`")},
      {R"({"schema_version":1,"text":"t","reference_assets":[{"asset_id":"a","x":1}]})",
       bad("unknown field `x`, expected `asset_id` or `snapshot`")},
      {R"({"schema_version":1,"text":"t","reference_assets":[["a",{"name":"n","width":-3,"height":1}]]})",
       bad("invalid value: integer `-3`, expected u32")},
      {R"({"schema_version":1,"text":"t","status":"whatever","text":"again"})", "ok"},
      {R"({"schema_version":1,"text":"t","visual_profile":{"profile_id":"v","version":-1,"hash":"h"}})",
       "ok"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(check(K::kPrompt, text), message) << text;

  // A null width is the same as none, but 10.5 has the wrong type. The execution object may be
  // absent; when present, its keys are checked as strictly as the outer ones.
  const std::pair<std::string_view, std::string> assets[] = {
      {R"({"schema_version":1,"snapshot":{"name":"n","width":null}})", "ok"},
      {R"({"schema_version":1,"snapshot":{"name":"n","width":10.5}})",
       bad("invalid type: floating point `10.5`, expected u32")},
      {R"({"schema_version":1,"snapshot":"n"})",
       bad("invalid type: string \"n\", expected struct AssetSnapshotV1")},
      {R"({"schema_version":1,"snapshot":{"name":"n"},"execution":{"job":1}})",
       bad("unknown field `job`, expected one of `job_id`, `turn_key`, `run_id`, `artifact_id`")},
      {R"({"schema_version":1})", bad("missing field `snapshot`")},
  };
  for (const auto& [text, message] : assets) EXPECT_EQ(check(K::kAsset, text), message) << text;
}

TEST(NodePayloadCheck, AgentGroupReader) {
  // The closing brace is left off so that a case can append more fields; each use must add it.
  const std::string base = R"({"schema_version":1,"run_id":"r","skill_id":"s","status":"x")";
  // Lists refuse null, while conversation_id accepts it and run_id does not. With progress 300 the
  // payload also lacks run_id and status, yet the bad value is reported first. 255 passes because
  // the bound is that of u8, not a percentage. An event written as an array needs its first two
  // elements and may have up to five: [3] is too short, [3,"x"] is enough, and six elements are
  // refused.
  const std::pair<std::string, std::string> cases[] = {
      {base + R"(,"note":1})", bad("unknown field `note`, expected " + kAgentKeys)},
      {base + "}", "ok"},
      {base + R"(,"events":null})", bad("invalid type: null, expected a sequence")},
      {base + R"(,"conversation_id":null})", "ok"},
      {R"({"schema_version":1,"run_id":null,"skill_id":"s","status":"x"})",
       bad("invalid type: null, expected a string")},
      {R"({"schema_version":1,"skill_id":"s"})", bad("missing field `run_id`")},
      {R"({"schema_version":1,"skill_id":"s","progress":300})",
       bad("invalid value: integer `300`, expected u8")},
      {base + R"(,"progress":255})", "ok"},
      {base + R"(,"progress":50.5})", bad("invalid type: floating point `50.5`, expected u8")},
      {base + R"(,"events":[[3,"x"]]})", "ok"},
      {base + R"(,"events":[[3]]})",
       bad("invalid length 1, expected struct AgentGroupEventV1 with 5 elements")},
      {base + R"(,"events":[[3,"x",null,null,null,1]]})",
       bad("invalid length 6, expected fewer elements in array")},
      {base + R"(,"artifacts":[{"artifact_id":"a","role":"r","mime":"m","user_visible":1}]})",
       bad("invalid type: integer `1`, expected a boolean")},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(check(K::kAgentGroup, text), message) << text;
}

TEST(NodePayloadCheck, NoteReaderAndRules) {
  // The smallest cell used here: text, bold, italic and align, with no content type or references.
  const std::string cell = R"({"text":"","bold":false,"italic":false,"align":"left"})";
  // This text covers more than uneven rows. The table also expects it for an artboard on a text
  // note, a blank artboard base, a generation reference without an image cell or with an empty
  // output id, and an empty asset id.
  const std::string rows =
      "project canvas: text card rows must have the same nonzero number of columns";
  // Both bounds are inclusive: 100 and 300 pass, 99 and 301 fail.
  const std::string line =
      "project canvas: text card line height must be between 100 and 300 percent";
  // A size list must have one positive entry per column or row. An empty list counts as not given,
  // so it passes even without cells, while [1] without cells does not match.
  const std::string grid =
      "project canvas: text card grid sizes must match the table and stay positive";
  // The same text answers three mistakes: more than one cell, a tail position above 100, and a
  // tail on a note that is not a bubble.
  const std::string bubble =
      "project canvas: bubble notes require one cell and an edge position between 0 and 100";
  // The text field is closed here, so a nonempty rest has to begin with a comma.
  auto note = [](std::string_view rest) {
    return std::string(R"({"schema_version":1,"text":"")") + std::string(rest) + "}";
  };
  // Reading comes before the note rules, so one field can fail in two ways. A tail position of 101
  // fits u8 and breaks the bubble rule, but 300 fails in the reader; a line height of 99 breaks
  // the percent rule, but 70000 does not fit u16. Where cells is null and zoom is unknown, the
  // earlier key is reported. An enum may be a string or a map with one key and a null value, so
  // {"bubble":null} equals "bubble". A null note_type is accepted, a null align is not.
  const std::pair<std::string, std::string> cases[] = {
      {note(""), "ok"},
      {note(R"(,"note_type":"text")"), "ok"},
      {note(R"(,"note_type":"images")"), rows},
      {note(R"(,"note_type":"images","cells":[[)" + cell + "]]"), "ok"},
      {note(R"(,"note_type":"section")"), "ok"},
      {note(R"(,"note_type":"bubble","cells":[[)" + cell + "]]"), "ok"},
      {note(R"(,"note_type":"bubble","cells":[[)" + cell + "," + cell + "]]"), bubble},
      {note(R"(,"note_type":"bubble","cells":[[)" + cell + R"(]],"bubble_tail":["left",101])"),
       bubble},
      {note(R"(,"note_type":"bubble","cells":[[)" + cell + R"(]],"bubble_tail":["left",71])"),
       "ok"},
      {note(R"(,"note_type":"text","bubble_tail":{"side":"top","position":5})"), bubble},
      {note(R"(,"bubble_tail":["left"])"),
       bad("invalid length 1, expected struct CanvasBubbleTail with 2 elements")},
      {note(R"(,"bubble_tail":["left",300])"), bad("invalid value: integer `300`, expected u8")},
      {note(R"(,"note_type":"Text")"),
       bad("unknown variant `Text`, expected one of `text`, `images`, `section`, `bubble`")},
      {note(R"(,"note_type":{"bubble":null},"cells":[[)" + cell + "]]"), "ok"},
      {note(R"(,"note_type":{"bubble":1})"), bad("invalid type: integer `1`, expected unit")},
      {note(R"(,"note_type":{})"), bad("invalid value: map, expected map with a single key")},
      {note(R"(,"note_type":null)"), "ok"},
      {note(R"(,"line_height_percent":165.0)"),
       bad("invalid type: floating point `165.0`, expected u16")},
      {note(R"(,"line_height_percent":70000)"),
       bad("invalid value: integer `70000`, expected u16")},
      {note(R"(,"line_height_percent":99)"), line},
      {note(R"(,"line_height_percent":301)"), line},
      {note(R"(,"line_height_percent":100)"), "ok"},
      {note(R"(,"line_height_percent":300)"), "ok"},
      {note(R"(,"cells":[[)" + cell + "],[" + cell + "," + cell + "]]"), rows},
      {note(R"(,"cells":[[)" + cell + "," + cell + R"(]],"column_widths":[1,3])"), "ok"},
      {note(R"(,"cells":[[)" + cell + "," + cell + R"(]],"column_widths":[1,0])"), grid},
      {note(R"(,"cells":[[)" + cell + "," + cell + R"(]],"column_widths":[1,1,1])"), grid},
      {note(R"(,"column_widths":[])"), "ok"},
      {note(R"(,"column_widths":[1])"), grid},
      {note(R"(,"row_heights":[1,null])"), bad("invalid type: null, expected f64")},
      {note(R"(,"cells":null)"), bad("invalid type: null, expected a sequence")},
      {note(R"(,"cells":[{}])"), bad("invalid type: map, expected a sequence")},
      {note(R"(,"cells":null,"zoom":1)"), bad("invalid type: null, expected a sequence")},
      {note(R"(,"zoom":1)"), bad("unknown field `zoom`, expected " + kNoteKeys)},
      {note(R"(,"workflow_container":true)"),
       bad("unknown field `workflow_container`, expected " + kNoteKeys)},
      {note(R"(,"title":null)"), "ok"},
      {note(R"(,"note_type":"text","artboard":{"base_asset_id":"a"})"), rows},
      {note(R"(,"note_type":"section","artboard":{"base_asset_id":"   "})"), rows},
      {note(R"(,"note_type":"section","artboard":[null])"), "ok"},
      {note(R"(,"note_type":"section","artboard":[])"),
       bad("invalid length 0, expected struct CanvasArtboard with 1 element")},
      {note(R"(,"cells":[[{"text":"","bold":false,"italic":false,"align":"left",)"
            R"("generation_ref":{"session_node_id":"p","job_id":"j"}}]])"),
       bad("unknown field `job_id`, expected `session_node_id` or `output_node_id`")},
      {note(R"(,"cells":[[{"text":"","bold":false,"italic":false,"align":"left",)"
            R"("generation_ref":{"session_node_id":"p"}}]])"),
       rows},  // a generation reference needs an image cell
      {note(R"(,"cells":[[{"content_type":"image","text":"","bold":false,"italic":false,)"
            R"("align":"left","generation_ref":["p",""]}]])"),
       rows},
      {note(R"(,"cells":[[{"text":"","bold":false,"italic":false,"align":"left",)"
            R"("image_refs":[{"asset_id":"","token":"@图片1"}]}]])"),
       rows},
      {note(R"(,"cells":[[{"text":"","bold":false,"italic":false,"align":null}]])"),
       bad("invalid type: null, expected string or map")},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(check(K::kNote, text), message) << text;
}

// Compares whole strings, so key order, spacing and the treatment of empty fields are fixed as
// well as the values.
TEST(PayloadWriters, CompactDeclarationOrder) {
  PromptNodePayloadV1 p;
  // The text mixes a multi-byte character with quotes: the character is written as it is, and the
  // quotes are escaped.
  p.text = "画\"x\"";
  // Unset optionals are written as null, but an empty reference_assets list is left out
  // altogether.
  EXPECT_EQ(serialize_prompt_node_payload(p),
            R"({"schema_version":1,"text":"画\"x\"","applied_prompt":null,"provider":null,)"
            R"("provider_session_id":null,"job_id":null,"turn_key":null,"ratio":null,)"
            R"("visual_profile":null,"status":null})");
  // The aggregate is filled in field order: asset id, then the snapshot with name, width and
  // height. The absent width becomes null even inside the nested object.
  p.reference_assets.push_back({"a1", {"n", std::nullopt, 20}});
  p.visual_profile = VisualProfileRefV1{"v", 2, "h"};
  // With one entry the list appears, after status at the end, and the profile takes its place
  // before status.
  EXPECT_EQ(serialize_prompt_node_payload(p),
            R"({"schema_version":1,"text":"画\"x\"","applied_prompt":null,"provider":null,)"
            R"("provider_session_id":null,"job_id":null,"turn_key":null,"ratio":null,)"
            R"("visual_profile":{"profile_id":"v","version":2,"hash":"h"},"status":null,)"
            R"("reference_assets":[{"asset_id":"a1","snapshot":{"name":"n","width":null,)"
            R"("height":20}}]})");

  assets::Asset asset;
  asset.name = "图";
  // The asset's width is wider than the snapshot's u32, whose largest value is 4,294,967,295. Five
  // billion does not fit, so the snapshot drops it and null is written; the height of 300 is kept.
  asset.width = 5'000'000'000;
  asset.height = 300;
  // An absent execution is written as an explicit null, the form that the removal rule for
  // reference cards treats as no execution.
  AssetNodePayloadV1 a{1, asset_snapshot_from_asset(asset), std::nullopt};
  EXPECT_EQ(serialize_asset_node_payload(a),
            R"({"schema_version":1,"snapshot":{"name":"图","width":null,"height":300},)"
            R"("execution":null})");
  // A negative width is dropped in the same way as one that is too large, and does not wrap
  // around.
  asset.width = -1;
  EXPECT_FALSE(asset_snapshot_from_asset(asset).width);

  // Only the three required strings are set; schema_version 1 in the output comes from the
  // struct's default.
  AgentGroupNodePayloadV1 g;
  g.run_id = "r";
  g.skill_id = "s";
  g.status = "running";
  const auto text = write_agent_group_payload(g);
  // Unlike the prompt writer, this one writes its four empty lists as []. Null would not do, since
  // the reader refuses it for events.
  EXPECT_EQ(text,
            R"({"schema_version":1,"run_id":"r","conversation_id":null,"skill_id":"s",)"
            R"("status":"running","agent_runtime":null,"current_step":null,"progress":null,)"
            R"("budget_credits":null,"actual_credits":null,"visual_profile":null,"events":[],)"
            R"("approvals":[],"clarifications":[],"artifacts":[]})");
  // Feeds the writer's output back through the validator, so a key that the writer adds and the
  // reader does not know would fail here.
  EXPECT_EQ(check(K::kAgentGroup, text), "ok");

  nlohmann::ordered_json launch = nlohmann::ordered_json::object();
  // Without a profile the launch object gets no key at all, not a null. The second call adds the
  // one entry that the final dump shows.
  write_visual_profile_entry(launch, std::nullopt);
  write_visual_profile_entry(launch, VisualProfileRefV1{"v", 3, "h"});
  // The outer key is visualProfile in camel case, while the fields inside keep the snake case of
  // the node payloads.
  EXPECT_EQ(launch.dump(), R"({"visualProfile":{"profile_id":"v","version":3,"hash":"h"}})");
}

}  // namespace
}  // namespace qv::core::canvas
