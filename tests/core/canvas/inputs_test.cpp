// The records the pages send, read with the real declarations: which keys are required, how
// enumerations and numbers are taken, and the array form.
#include "core/canvas/inputs.h"

#include <gtest/gtest.h>

#include "support/json_parse.h"
#include "support/json_read.h"

namespace qv::core::canvas {
namespace {

// Turns JSON text into the canvas input records and compares the exact message for each shape that
// is refused. Text is parsed by js, then read as a given record type, and outcome reduces the
// result to "ok" or the error text. Bad JSON fails the test in js itself and goes on as a null
// value, so a typing slip in a case is not taken for a reader's refusal. No database is involved:
// what is tested is the form of a record, not the rules the commands apply later.
nlohmann::json js(std::string_view text) {
  auto v = json::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(nullptr);
}

// The reader's error is already plain text, so it is returned as it is, without format_app_error.
template <class T>
std::string outcome(std::string_view text) {
  auto r = json::read_json<T>(js(text));
  return r ? "ok" : r.error();
}

// Holds the required keys and leaves out the closing brace, which node() adds after any extra
// keys. x is a whole number on purpose, to show that a floating point field takes one.
constexpr std::string_view kNode =
    R"({"id":"n","projectId":"p","kind":"asset","payloadJson":"{}","x":10,"y":1.5,"width":2,)"
    R"("height":3,"zIndex":0,"positionLocked":false)";

// An extra key that is already in kNode appears twice in the text, and the later value counts.
// With "zIndex":2.0 added, the record holds 0 and then 2.0, and the expected message is about 2.0.
std::string node(std::string_view extra) {
  std::string s(kNode);
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

TEST(CanvasInputs, NewCanvasNodeMessages) {
  // Optional keys may be absent or null, and unknown keys such as "note" are ignored for this
  // record. An enumeration is taken as a string or as a map with one key whose value is null.
  // 9223372036854775808 is one above the largest signed 64-bit integer, so it is refused as a
  // value, not as a type. The array form needs all 13 elements, including the optional ones.
  const std::pair<std::string, std::string> cases[] = {
      {node(""), "ok"},
      {node(R"("threadId":null,"assetId":null,"role":null,"note":[1])"), "ok"},
      {R"({"id":"n","projectId":"p","kind":"asset","payloadJson":"{}","x":1,"y":1,"width":2,)"
       R"("height":3,"positionLocked":false})",
       "missing field `zIndex`"},
      {node(R"("positionLocked":1)"), "invalid type: integer `1`, expected a boolean"},
      {node(R"("zIndex":2.0)"), "invalid type: floating point `2.0`, expected i64"},
      {node(R"("zIndex":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {node(R"("role":"Final")"),
       "unknown variant `Final`, expected one of `reference`, `output`, `intermediate`, `final`"},
      {node(R"("role":{"final":null})"), "ok"},
      {node(R"("role":{"final":1})"), "invalid type: integer `1`, expected unit"},
      {node(R"("role":{"final":null,"output":null})"),
       "invalid value: map, expected map with a single key"},
      {node(R"("role":3)"), "invalid type: integer `3`, expected string or map"},
      {node(R"("kind":null)"), "invalid type: null, expected string or map"},
      {node(R"("kind":"Asset")"),
       "unknown variant `Asset`, expected one of `asset`, `prompt`, `agent_group`, `note`"},
      // Values are read in key order before missing keys are looked for.
      {R"({"assetId":5,"height":"h","kind":7})", "invalid type: integer `5`, expected a string"},
      {R"({"height":"h","projectId":"p"})", "invalid type: string \"h\", expected f64"},
      {R"("n")", "invalid type: string \"n\", expected struct NewCanvasNode"},
      {R"(["n","p",null,"asset",null,"reference","{}",1,2,3,4,5])",
       "invalid length 12, expected struct NewCanvasNode with 13 elements"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(outcome<NewCanvasNode>(text), message) << text;
  }
  // Checks the values themselves, which outcome drops: the map form gives the same role as the
  // plain string would.
  auto n = deserialize_new_canvas_node(js(node(R"("role":{"final":null})")));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->x, 10.0);
  EXPECT_EQ(n->role, CanvasNodeRole::kFinal);
}

TEST(CanvasInputs, OtherRecords) {
  // Unlike NewCanvasNode, the layout update refuses a key it does not know.
  EXPECT_EQ(outcome<CanvasNodeLayoutUpdate>(
                R"({"x":1,"y":1,"width":1,"height":1,"zIndex":1,"positionLocked":true,"note":1})"),
            "unknown field `note`, expected one of `x`, `y`, `width`, `height`, `zIndex`, "
            "`positionLocked`");
  // In the array form the values are matched to the fields by position.
  auto thread = deserialize_new_creative_thread(js(R"(["t","p","title","direct"])"));
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->origin, ThreadOrigin::kDirect);
  EXPECT_EQ(outcome<NewCreativeThread>(R"(["t","p","title"])"),
            "invalid length 3, expected struct NewCreativeThread with 4 elements");
  // Too many elements get a different message from too few, and it does not name the record.
  EXPECT_EQ(outcome<NewCreativeThread>(R"(["t","p","title","direct","x"])"),
            "invalid length 5, expected fewer elements in array");
  // sourcePanelWidth is absent here as well but is not reported, because it is optional.
  EXPECT_EQ(outcome<CanvasViewInput>(
                R"({"projectId":"p","panX":0,"panY":0,"zoom":1,"timelineScope":"all"})"),
            "missing field `viewMode`");
  auto view = deserialize_canvas_view_input(
      js(R"({"projectId":"p","panX":0,"panY":0,"zoom":1,"sourcePanelWidth":null,)"
         R"("viewMode":"timeline","timelineScope":"all"})"));
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->source_panel_width);
  // With two variants the message says "a or b", whereas the four-variant enumerations above use
  // "one of".
  EXPECT_EQ(
      outcome<CanvasViewInput>(
          R"({"projectId":"p","panX":0,"panY":0,"zoom":1,"viewMode":"grid","timelineScope":"all"})"),
      "unknown variant `grid`, expected `canvas` or `timeline`");
  // The kind of a project is free text, so any string is read.
  EXPECT_EQ(outcome<ProjectCanvasMaterializeInput>(
                R"({"projectId":"p","name":"n","workspacePath":"w","workspaceKey":"k",)"
                R"("kind":"anything","titleSource":"first_prompt","draftJson":"{}"})"),
            "ok");
  // A negative ordinal passes here because the reader checks types; create_canvas_edge is what
  // refuses it.
  EXPECT_EQ(outcome<NewCanvasEdge>(
                R"({"id":"e","projectId":"p","threadId":"t","fromNodeId":"a","toNodeId":"b",)"
                R"("kind":"agent_step","ordinal":-1})"),
            "ok");
  // A stored group must bring both of its times, while the absent role is accepted. The new group
  // below has no times to send.
  EXPECT_EQ(outcome<CanvasGroup>(
                R"({"id":"g","projectId":"p","name":"n","x":0,"y":0,"width":1,"height":1,)"
                R"("zIndex":0,"createdAt":1})"),
            "missing field `updatedAt`");
  EXPECT_EQ(outcome<NewCanvasGroup>(
                R"({"id":"g","projectId":"p","name":"n","role":"style","x":0,"y":0,"width":1,)"
                R"("height":1,"zIndex":0})"),
            "ok");
}

}  // namespace
}  // namespace qv::core::canvas
