// The workflow document check, phase by phase: each table starts from a valid document and
// breaks one rule.
#include "core/canvas_workflow/validate.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/canvas_workflow/document.h"

namespace qv::core::canvas_workflow {
namespace {

using nlohmann::json;

// The test's own word for success; verdict() returns it in place of an error text, so it must
// differ from both messages below.
const std::string kOk = "ok";
// The two error texts are compared character for character with what format_app_error() gives, so
// rewording them in the validator breaks these tables. The first says the workflow data is
// invalid, the second that the workflow contains a cycle. Every other broken rule shares the first
// text, so a row shows that a document was refused but not by which rule. That is why a row should
// differ from a valid document in one respect.
const std::string kInvalid = "工作流数据无效";
const std::string kCycle = "工作流包含循环";

// Builds a node with the fields shared by the node kinds, already valid for a plain skill or
// generation node. The differing number forms of x and y and the free "skill" text are part of the
// check: base() has to pass with them in place.
json node(const std::string& id, const std::string& kind, const json& extra = json::object()) {
  json n = {{"id", id},
            {"kind", kind},
            {"action", "describe"},
            {"x", 0},
            {"y", 12.5},
            {"prompt", ""},
            {"provider", ""},
            {"trigger", false},
            {"outputPorts", json::array()},
            {"inputs", json::object()},
            {"outputs", json::object()},
            {"skill", "free content"}};
  // update() replaces whole values at the top level and does not merge deeper. An extra "inputs"
  // therefore becomes the node's complete set of ports, and an extra "action" of null overrides
  // the default "describe".
  n.update(extra);
  return n;
}

// A document that uses every kind of rule once and passes.
json base() {
  // Links run from gen to trig by completion, from trig to src by signal, and from gen to w1 by
  // image. The tables rely on details here: w1 has just an image port, loop is in images mode with
  // an image port, and the assets are a-in and a-out. In the nested braces, a list of key and
  // value pairs becomes an object, and one more pair of braces around it makes a list with one
  // entry, which is the shape a port needs.
  return json{
      {"schema_version", 1},
      {"nodes",
       {node("gen", "generation",
             {{"outputs", {{"out", {{"type", "image"}, {"assetIds", {"a-out"}}}}}},
              {"sessionNodeIds", {"prompt-1"}}}),
        node("trig", "trigger",
             {{"triggerCount", 2},
              {"completionSeen", {"x"}},
              {"inputs", {{"completion", {{{"nodeId", "gen"}, {"portId", "image"}}}}}}}),
        node("src", "text",
             {{"textSource", "S"},
              {"inputs", {{"signal", {{{"nodeId", "trig"}, {"portId", "signal"}}}}}}}),
        node("w1", "text",
             {{"textTarget", {{"nodeId", "note"}, {"cellId", "c1"}}},
              {"inputs",
               {{"image", {{{"nodeId", "gen"}, {"portId", "image"}}, {{"assetId", "a-in"}}}}}}}),
        node("plan", "planner"),
        node("loop", "loop", {{"loopMode", "images"}, {"inputs", {{"image", json::array()}}}}),
        node("video", "comfy-video", {{"inputs", {{"first-frame", json::array()}}}})}},
      {"run", nullptr},
      {"free", {{"anything", true}}}};
}

// Takes the document by value, so the change lands on a copy and one document such as loop2 can
// serve several rows. Calls can be nested to apply a second change to the result of the first.
json with(json doc, const std::function<void(json&)>& change) {
  change(doc);
  return doc;
}

// The node of the document with that id.
json& at(json& doc, const std::string& id) {
  // The result is a reference into the document, so writing through it edits the node in place.
  // Use it at once: adding to the nodes list afterwards can leave it dangling.
  for (auto& n : doc["nodes"]) {
    if (n["id"] == id) return n;
  }
  // A mistyped id has to fail loudly. If the change were silently skipped, a row expecting "ok"
  // would still pass with nothing tested. The throw happens while a table is being built, so none
  // of that table's rows run.
  throw std::out_of_range(id);
}

// Folds success and failure into one string so that a table can hold a single expected value. The
// asset set returned on success is dropped here; the tests that care about it call the validator
// directly.
std::string verdict(const json& doc) {
  auto r = validate_workflow_document(doc);
  return r ? kOk : format_app_error(r.error());
}

// One table row: the name appears in the failure message, and expected is one of the three
// constants at the top.
struct Case {
  std::string name;
  json doc;
  std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
  // EXPECT_EQ rather than ASSERT_EQ lets the remaining rows run after a mismatch, so one broken
  // rule shows all the rows it affects.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.doc), c.expected) << c.name;
}

TEST(ValidateWorkflow, TheBaseAndTheDefaultDocumentsPass) {
  // The other tables rest on this line. If base() stopped passing, rows that expect a refusal
  // would still succeed without their own rule being exercised.
  EXPECT_EQ(verdict(base()), kOk);
  auto assets = validate_workflow_document(default_workflow_document());
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(assets);
  EXPECT_TRUE(assets->empty());
  // a-in comes from w1's image port and a-out from gen's output. Other ids in the document, such
  // as "x" in completionSeen or "prompt-1" in sessionNodeIds, must not be collected as assets.
  EXPECT_EQ(validate_workflow_document(base()).value(), (AssetIdSet{"a-in", "a-out"}));
}

TEST(ValidateWorkflow, PhaseOneTheDocument) {
  json big = base();
  // The size has to be measured with an empty prompt, since the padding below replaces the prompt
  // and does not add to it.
  at(big, "gen")["prompt"] = "";
  const std::size_t size = workflow_document_text(big).value().size();
  json at_limit = big;
  // The letter p takes one byte and needs no escaping in JSON, so each one adds one byte to the
  // text. With a measured size of S, adding kMaxDocumentBytes - S letters lands exactly on the
  // limit, and one more goes a byte over. The subtraction is unsigned, so base() must stay smaller
  // than the limit.
  at(at_limit, "gen")["prompt"] = std::string(kMaxDocumentBytes - size, 'p');
  json over = big;
  at(over, "gen")["prompt"] = std::string(kMaxDocumentBytes - size + 1, 'p');
  json many = json{{"schema_version", 1}, {"nodes", json::array()}};
  // The ids n0 to n499 are distinct and the nodes have no links, so the count is the one thing
  // under test. This document also has no "run" key and still passes, which shows that the key may
  // be absent.
  for (int i = 0; i < 500; ++i) many["nodes"].push_back(node("n" + std::to_string(i), "skill"));
  json too_many = many;
  too_many["nodes"].push_back(node("extra", "skill"));
  // The version must be the integer 1. The JSON library treats 1.0 and 1 as equal, so comparing
  // values alone would let the 1.0 row through; the number's type has to be checked as well. An
  // empty nodes list is valid, while a missing one or an object in its place is not.
  run_cases({
      {"not an object", json::array(), kInvalid},
      {"no schema_version", with(base(), [](json& d) { d.erase("schema_version"); }), kInvalid},
      {"schema_version 1.0", with(base(), [](json& d) { d["schema_version"] = 1.0; }), kInvalid},
      {"schema_version 2", with(base(), [](json& d) { d["schema_version"] = 2; }), kInvalid},
      {"schema_version text", with(base(), [](json& d) { d["schema_version"] = "1"; }), kInvalid},
      {"no nodes", with(base(), [](json& d) { d.erase("nodes"); }), kInvalid},
      {"nodes an object", with(base(), [](json& d) { d["nodes"] = json::object(); }), kInvalid},
      {"empty nodes", with(base(), [](json& d) { d["nodes"] = json::array(); }), kOk},
      {"canonical text at the limit", at_limit, kOk},
      {"canonical text one byte over", over, kInvalid},
      {"500 nodes", many, kOk},
      {"501 nodes", too_many, kInvalid},
  });
}

TEST(ValidateWorkflow, PhaseTwoNodeFields) {
  // Sets one field of one node in a fresh base document, adding the key if the node lacks it. This
  // is how a field meant for one kind gets tried on another, such as triggerCount on the loop.
  auto set = [](std::string id, std::string key, json value) {
    return with(base(), [=](json& d) { at(d, id)[key] = value; });
  };
  // Removes the key altogether, which is a different case from setting it to null: a loop without
  // loopMode passes, but one whose loopMode is null is refused.
  auto drop = [](std::string id, std::string key) {
    return with(base(), [=](json& d) { at(d, id).erase(key); });
  };
  // The number rows pin both ends of each range: triggerCount runs from 0 to 9999 and
  // loopStartItem from 1 to 100. The two differ on other kinds of node: triggerCount is refused on
  // a loop, while loopStartItem on gen may hold any value, even text. The port rows depend on
  // base(): its loop already has an image port, so switching the mode to rows is enough to make it
  // invalid, and dropping the mode leaves it valid.
  run_cases({
      {"repeated id", with(base(), [](json& d) { d["nodes"].push_back(node("gen", "skill")); }),
       kInvalid},
      {"empty id", set("gen", "id", ""), kInvalid},
      {"numeric id", set("gen", "id", 7), kInvalid},
      {"not an object", with(base(), [](json& d) { d["nodes"].push_back("gen"); }), kInvalid},
      {"unknown kind", set("gen", "kind", "image"), kInvalid},
      {"action null", set("gen", "action", nullptr), kInvalid},
      {"action missing on a planner", drop("plan", "action"), kInvalid},
      {"action reuse", set("gen", "action", "reuse"), kOk},
      {"action layers", set("gen", "action", "layers"), kOk},
      {"x a text", set("gen", "x", "0"), kInvalid},
      {"y missing", drop("gen", "y"), kInvalid},
      {"prompt missing", drop("gen", "prompt"), kInvalid},
      {"provider a number", set("gen", "provider", 1), kInvalid},
      {"trigger a text", set("gen", "trigger", "false"), kInvalid},
      {"trigger true on a skill", set("gen", "trigger", true), kOk},
      {"outputPorts an object", set("gen", "outputPorts", json::object()), kInvalid},
      {"outputPorts unchecked entries", set("gen", "outputPorts", {1, "x", nullptr}), kOk},
      {"inputs an array", set("gen", "inputs", json::array()), kInvalid},
      {"outputs missing", drop("gen", "outputs"), kInvalid},
      {"planner triggered", set("plan", "trigger", true), kInvalid},
      {"planner with a signal port", set("plan", "inputs", {{"signal", json::array()}}), kInvalid},
      {"planner with image and text",
       set("plan", "inputs", {{"image", json::array()}, {"text", json::array()}}), kOk},
      {"planner with outputs",
       set("plan", "outputs", {{"o", {{"type", "session"}, {"nodeIds", json::array()}}}}),
       kInvalid},
      {"planner with output ports", set("plan", "outputPorts", {"x"}), kInvalid},
      {"trigger with an image port", set("trig", "inputs", {{"image", json::array()}}), kInvalid},
      {"triggerCount 0", set("trig", "triggerCount", 0), kOk},
      {"triggerCount 9999", set("trig", "triggerCount", 9999), kOk},
      {"triggerCount 10000", set("trig", "triggerCount", 10000), kInvalid},
      {"triggerCount -1", set("trig", "triggerCount", -1), kInvalid},
      {"triggerCount 1.0", set("trig", "triggerCount", 1.0), kInvalid},
      {"triggerCount on a loop", set("loop", "triggerCount", 1), kInvalid},
      {"completionSeen repeated", set("trig", "completionSeen", {"a", "a"}), kInvalid},
      {"completionSeen empty text", set("trig", "completionSeen", {""}), kInvalid},
      {"completionSeen on a skill", set("gen", "completionSeen", json::array()), kInvalid},
      {"loop rows with a text port",
       with(base(),
            [](json& d) {
              at(d, "loop")["loopMode"] = "rows";
              // Replaces the complete set of ports, because the image port from base() is not
              // allowed in rows mode. The row then shows that text and signal are.
              at(d, "loop")["inputs"] = {{"text", json::array()}, {"signal", json::array()}};
            }),
       kOk},
      {"loop rows with an image port", set("loop", "loopMode", "rows"), kInvalid},
      {"loop without a mode takes images", drop("loop", "loopMode"), kOk},
      {"loop mode null", set("loop", "loopMode", nullptr), kInvalid},
      {"loop mode columns", set("loop", "loopMode", "columns"), kInvalid},
      {"loopStartItem 1", set("loop", "loopStartItem", 1), kOk},
      {"loopStartItem 100", set("loop", "loopStartItem", 100), kOk},
      {"loopStartItem 0", set("loop", "loopStartItem", 0), kInvalid},
      {"loopStartItem 101", set("loop", "loopStartItem", 101), kInvalid},
      {"loopStartItem on a skill is free", set("gen", "loopStartItem", "x"), kOk},
  });
}

TEST(ValidateWorkflow, PhaseTwoTextSourcesAndWriters) {
  // Replaces w1's target as a whole, so each row has to repeat nodeId and cellId even when it
  // tests another field.
  auto target = [](json value) {
    return with(base(), [=](json& d) { at(d, "w1")["textTarget"] = value; });
  };
  // A writer needs exactly one port, text or image. An empty text port satisfies that and adds no
  // link, so rows using this helper test the target alone.
  auto writer = [](std::string id, json target) {
    return node(id, "text", {{"textTarget", target}, {"inputs", {{"text", json::array()}}}});
  };
  auto plus = [](json extra_node) {
    return with(base(), [=](json& d) { d["nodes"].push_back(extra_node); });
  };
  // A text node whose textSource is a string is a source; with the number 5 there, w1 still counts
  // as a writer and passes. A source's string must be unique in the document, even against one on
  // a skill node. A written cell is identified by note and cell together, so c1 of note2 does not
  // clash with c1 of note. The axis fields are checked once appendAxis is present: append must be
  // true, axisCellIds non-empty and axisOffset not negative. Without appendAxis, an offset of -1
  // passes.
  run_cases({
      {"empty text source", with(base(), [](json& d) { at(d, "src")["textSource"] = ""; }),
       kInvalid},
      {"text source with a null target",
       with(base(), [](json& d) { at(d, "src")["textTarget"] = nullptr; }), kInvalid},
      {"text source with a text port",
       with(base(), [](json& d) { at(d, "src")["inputs"]["text"] = json::array(); }), kInvalid},
      {"text source repeated by another text node",
       plus(node("src2", "text", {{"textSource", "S"}})), kInvalid},
      {"text source repeated by a skill", plus(node("sk", "skill", {{"textSource", "S"}})),
       kInvalid},
      {"a second, different text source", plus(node("src2", "text", {{"textSource", "T"}})), kOk},
      {"writer without a target", with(base(), [](json& d) { at(d, "w1").erase("textTarget"); }),
       kInvalid},
      {"writer with a non-string source",
       with(base(), [](json& d) { at(d, "w1")["textSource"] = 5; }), kOk},
      {"empty cell", target({{"nodeId", "note"}, {"cellId", ""}}), kInvalid},
      {"numeric note", target({{"nodeId", 3}, {"cellId", "c1"}}), kInvalid},
      {"writer with two ports",
       with(base(), [](json& d) { at(d, "w1")["inputs"]["text"] = json::array(); }), kInvalid},
      {"writer with no port", with(base(), [](json& d) { at(d, "w1")["inputs"] = json::object(); }),
       kInvalid},
      {"writer with a signal port",
       with(base(),
            [](json& d) {
              at(d, "w1")["inputs"] = {{"signal", json::array()}};
            }),
       kInvalid},
      {"two writers on one cell", plus(writer("w2", {{"nodeId", "note"}, {"cellId", "c1"}})),
       kInvalid},
      {"same cell of another note", plus(writer("w2", {{"nodeId", "note2"}, {"cellId", "c1"}})),
       kOk},
      {"append axis",
       target({{"nodeId", "note"},
               {"cellId", "c1"},
               {"appendAxis", "row"},
               {"append", true},
               {"axisCellIds", {"a", "b"}},
               {"axisOffset", 2}}),
       kOk},
      {"append axis not appending",
       target({{"nodeId", "note"},
               {"cellId", "c1"},
               {"appendAxis", "row"},
               {"append", false},
               {"axisCellIds", {"a"}}}),
       kInvalid},
      {"append axis diagonal",
       target({{"nodeId", "note"},
               {"cellId", "c1"},
               {"appendAxis", "diagonal"},
               {"append", true},
               {"axisCellIds", {"a"}}}),
       kInvalid},
      {"append axis without cells",
       target({{"nodeId", "note"},
               {"cellId", "c1"},
               {"appendAxis", "column"},
               {"append", true},
               {"axisCellIds", json::array()}}),
       kInvalid},
      {"append axis negative offset",
       target({{"nodeId", "note"},
               {"cellId", "c1"},
               {"appendAxis", "column"},
               {"append", true},
               {"axisCellIds", {"a"}},
               {"axisOffset", -1}}),
       kInvalid},
      {"axis offset unchecked without an axis",
       target({{"nodeId", "note"}, {"cellId", "c1"}, {"axisOffset", -1}}), kOk},
      {"cellIds repeated",
       target({{"nodeId", "note"}, {"cellId", "c1"}, {"cellIds", {"c2", "c2"}}}), kInvalid},
      {"cellIds holding its own cell",
       target({{"nodeId", "note"}, {"cellId", "c1"}, {"cellIds", {"c1", "c2"}}}), kOk},
      // Two writers: one writes C, the other claims C among its cellIds; refused whichever
      // comes first in the document.
      {"claimed cell written later",
       with(target({{"nodeId", "note"}, {"cellId", "c1"}, {"cellIds", {"c9"}}}),
            [&](json& d) {
              // w1 comes first and claims c9, and its writer w2 is appended after it. The clash
              // can't be seen while looking at w1 alone, so claims have to be compared with the
              // writers of the complete document.
              d["nodes"].push_back(writer("w2", {{"nodeId", "note"}, {"cellId", "c9"}}));
            }),
       kInvalid},
      {"claimed cell written earlier",
       with(base(),
            [&](json& d) {
              // The reverse order: w1 already writes c1 when w2, which writes c2, claims it.
              d["nodes"].push_back(
                  writer("w2", {{"nodeId", "note"}, {"cellId", "c2"}, {"cellIds", {"c1"}}}));
            }),
       kInvalid},
      {"claimed cell held by a skill's target",
       with(target({{"nodeId", "note"}, {"cellId", "c1"}, {"cellIds", {"c7"}}}),
            [](json& d) {
              // gen is not a text node, yet its target on c7 clashes with w1's claim on c7. Claims
              // in cellIds are therefore compared with targets on other kinds of node too.
              at(d, "gen")["textTarget"] = {{"nodeId", "note"}, {"cellId", "c7"}};
            }),
       kInvalid},
      {"a skill's target is otherwise ignored",
       with(base(),
            [](json& d) {
              // Here gen's target equals the cell w1 itself writes, not one it claims in cellIds,
              // and the document passes. Together with the row above this marks the border: a
              // non-text node's target counts against claims but not against a writer's own cell.
              at(d, "gen")["textTarget"] = {{"nodeId", "note"}, {"cellId", "c1"}};
            }),
       kOk},
  });
}

TEST(ValidateWorkflow, PhaseTwoPortsAndEntries) {
  // Sets one port and keeps the node's others. On trig it replaces the completion entry from
  // base(); on gen, which starts with no ports, it adds the first.
  auto port = [](std::string id, std::string name, json entries) {
    return with(base(), [=](json& d) { at(d, id)["inputs"][name] = entries; });
  };
  const json trig_completion = {{"nodeId", "gen"}, {"portId", "image"}};
  // Completion and signal entries must have exactly two keys, so a third one is refused. The row
  // "signal from a trigger" makes gen wait for trig while trig already waits for gen's completion,
  // and it passes: a ring closed through completion and signal links is not reported as a cycle.
  // Elsewhere the form must suit the port: "*" belongs to image ports, "*text" to text ports, and
  // groups and single assets are refused in text ports. A null canvasNodeId counts as absent. A
  // cell that no node writes is still a valid reference.
  run_cases({
      {"completion on a skill", port("gen", "completion", json::array()), kInvalid},
      {"first-frame on a skill", port("gen", "first-frame", json::array()), kInvalid},
      {"last-frame on comfy video", port("video", "last-frame", json::array()), kOk},
      {"unknown port", port("gen", "mask", json::array()), kInvalid},
      {"port not a list", port("gen", "image", json::object()), kInvalid},
      {"visual-profile port", port("gen", "visual-profile", json::array()), kOk},
      // Completion entries.
      {"completion on a writer's text",
       port("trig", "completion", {{{"nodeId", "w1"}, {"portId", "text"}}}), kOk},
      {"completion iteration",
       port("trig", "completion", {{{"nodeId", "loop"}, {"portId", "iteration"}}}), kOk},
      {"completion from a canvas cell",
       port("trig", "completion", {{{"canvasNodeId", "note"}, {"cellId", "image"}}}), kOk},
      {"completion canvas cell not image",
       port("trig", "completion", {{{"canvasNodeId", "note"}, {"cellId", "c1"}}}), kInvalid},
      {"completion with an extra key",
       port("trig", "completion", {{{"nodeId", "gen"}, {"portId", "image"}, {"x", 1}}}), kInvalid},
      {"completion on another port",
       port("trig", "completion", {{{"nodeId", "gen"}, {"portId", "out"}}}), kInvalid},
      {"completion from a trigger",
       port("trig", "completion", {{{"nodeId", "trig"}, {"portId", "text"}}}), kInvalid},
      {"completion from a planner",
       port("trig", "completion", {{{"nodeId", "plan"}, {"portId", "text"}}}), kInvalid},
      {"completion from a text source",
       port("trig", "completion", {{{"nodeId", "src"}, {"portId", "text"}}}), kInvalid},
      {"completion from nobody",
       port("trig", "completion", {{{"nodeId", "ghost"}, {"portId", "text"}}}), kInvalid},
      // Signal entries.
      {"signal from a skill", port("gen", "signal", {{{"nodeId", "gen"}, {"portId", "signal"}}}),
       kInvalid},
      {"signal on another port", port("gen", "signal", {{{"nodeId", "trig"}, {"portId", "text"}}}),
       kInvalid},
      {"signal with three keys",
       port("gen", "signal", {{{"nodeId", "trig"}, {"portId", "signal"}, {"x", 1}}}), kInvalid},
      {"signal from a trigger", port("gen", "signal", {{{"nodeId", "trig"}, {"portId", "signal"}}}),
       kOk},
      // Other entries by form.
      {"a signal port id elsewhere",
       port("gen", "image", {{{"nodeId", "trig"}, {"portId", "signal"}}}), kInvalid},
      {"group in an image port", port("gen", "image", {{{"groupId", "g"}, {"assetIds", {"x"}}}}),
       kOk},
      {"group in first-frame",
       port("video", "first-frame", {{{"groupId", "g"}, {"assetIds", json::array()}}}), kOk},
      {"group in a text port", port("gen", "text", {{{"groupId", "g"}, {"assetIds", {"x"}}}}),
       kInvalid},
      {"group naming a node too",
       port("gen", "image", {{{"groupId", "g"}, {"assetIds", {"x"}}, {"nodeId", "w1"}}}), kInvalid},
      {"group with an empty asset", port("gen", "image", {{{"groupId", "g"}, {"assetIds", {""}}}}),
       kInvalid},
      {"group without assets", port("gen", "image", {{{"groupId", "g"}}}), kInvalid},
      {"asset in a text port", port("gen", "text", {{{"assetId", "x"}}}), kInvalid},
      {"asset naming a node too", port("gen", "image", {{{"assetId", "x"}, {"nodeId", "w1"}}}),
       kInvalid},
      {"reference to a planner", port("gen", "text", {{{"nodeId", "plan"}, {"portId", "text"}}}),
       kInvalid},
      {"reference without a node", port("gen", "text", {{{"portId", "text"}}}), kInvalid},
      {"reference without a port", port("gen", "text", {{{"nodeId", "w1"}}}), kInvalid},
      {"reference with a null canvas node",
       port("gen", "text", {{{"nodeId", "src"}, {"portId", "text"}, {"canvasNodeId", nullptr}}}),
       kOk},
      {"entry that is a number", port("gen", "text", {5}), kInvalid},
      {"cell in a visual-profile port",
       port("gen", "visual-profile", {{{"canvasNodeId", "n"}, {"cellId", "a"}}}), kInvalid},
      {"cell naming a node too",
       port("gen", "text", {{{"canvasNodeId", "n"}, {"cellId", "a"}, {"nodeId", "w1"}}}), kInvalid},
      {"cell without a cell id", port("gen", "text", {{{"canvasNodeId", "n"}}}), kInvalid},
      {"every cell in an image port",
       port("gen", "image", {{{"canvasNodeId", "n"}, {"cellId", "*"}}}), kOk},
      {"every cell in a text port", port("gen", "text", {{{"canvasNodeId", "n"}, {"cellId", "*"}}}),
       kInvalid},
      {"all text in a text port",
       port("gen", "text", {{{"canvasNodeId", "n"}, {"cellId", "*text"}}}), kOk},
      {"all text in an image port",
       port("gen", "image", {{{"canvasNodeId", "n"}, {"cellId", "*text"}}}), kInvalid},
      {"a cell nobody writes", port("gen", "text", {{{"canvasNodeId", "n"}, {"cellId", "zz"}}}),
       kOk},
  });
}

TEST(ValidateWorkflow, PhaseTwoOutputs) {
  // Adds a second output "o" beside the valid "out" from base(), so a refusal comes from the value
  // under test.
  auto output = [](json value) {
    return with(base(), [=](json& d) { at(d, "gen")["outputs"]["o"] = value; });
  };
  // Empty strings are treated differently by type, and these rows hold the differences in place.
  // In an image output an empty asset id passes but an empty node id does not; in a text output an
  // empty asset id is refused; in a session output an empty node id passes. An image needs nodeIds
  // or assetIds, and a visual profile's version must be an integer of at least 1, so 1.0 fails.
  run_cases({
      {"outputs not an object",
       with(base(), [](json& d) { at(d, "gen")["outputs"] = json::array(); }), kInvalid},
      {"image by nodes", output({{"type", "image"}, {"nodeIds", {"n"}}}), kOk},
      {"image with neither", output({{"type", "image"}}), kInvalid},
      {"image with an empty node id", output({{"type", "image"}, {"nodeIds", {""}}}), kInvalid},
      {"image with an empty asset id", output({{"type", "image"}, {"assetIds", {""}}}), kOk},
      {"image with null assets", output({{"type", "image"}, {"assetIds", nullptr}}), kInvalid},
      {"text", output({{"type", "text"}, {"text", ""}}), kOk},
      {"text without text", output({{"type", "text"}}), kInvalid},
      {"text with an empty asset id", output({{"type", "text"}, {"text", ""}, {"assetIds", {""}}}),
       kInvalid},
      {"session", output({{"type", "session"}, {"nodeIds", {""}}}), kOk},
      {"session without nodes", output({{"type", "session"}}), kInvalid},
      {"visual profile", output({{"type", "visual-profile"}, {"profileId", "p"}, {"version", 1}}),
       kOk},
      {"visual profile version 0",
       output({{"type", "visual-profile"}, {"profileId", "p"}, {"version", 0}}), kInvalid},
      {"visual profile version 1.0",
       output({{"type", "visual-profile"}, {"profileId", "p"}, {"version", 1.0}}), kInvalid},
      {"visual profile empty id",
       output({{"type", "visual-profile"}, {"profileId", ""}, {"version", 2}}), kInvalid},
      {"unknown type", output({{"type", "video"}}), kInvalid},
      {"no type", output(json::object()), kInvalid},
      {"not an object", output("text"), kInvalid},
  });
}

TEST(ValidateWorkflow, PhaseThreeDependencies) {
  auto ref = [](std::string node, std::string port = "text") {
    return json{{"nodeId", node}, {"portId", port}};
  };
  auto chain = [&](std::vector<std::string> order) {
    // c depends on b, b on a: written in the given document order.
    json d = {{"schema_version", 1}, {"nodes", json::array()}};
    // Node a gets no ports and starts the chain. Listing c, b, a puts each node ahead of the one
    // it depends on, so the rows show that document order need not follow dependency order.
    for (const auto& id : order) {
      json inputs = json::object();
      if (id == "b") inputs["text"] = {ref("a")};
      if (id == "c") inputs["text"] = {ref("b")};
      d["nodes"].push_back(node(id, "skill", {{"inputs", inputs}}));
    }
    return d;
  };
  // The smallest ring of two, with a reading b and b reading a. The precedence rows below each add
  // one more fault to a copy of it.
  json loop2 = {{"schema_version", 1},
                {"nodes",
                 {node("a", "skill", {{"inputs", {{"text", {ref("b")}}}}}),
                  node("b", "skill", {{"inputs", {{"text", {ref("a")}}}}})}}};
  // The entry names a cell, not a node. It has to be resolved to the cell's writer, which is w
  // itself, and that gives a link from w to w.
  json self_cell = {
      {"schema_version", 1},
      {"nodes",
       {node("w", "text",
             {{"textTarget", {{"nodeId", "note"}, {"cellId", "c"}}},
              {"inputs", {{"text", {{{"canvasNodeId", "note"}, {"cellId", "c"}}}}}}})}}};
  // The same self-link reached through "*text": the wildcard covers the text cells written on the
  // note, including the cell c that w writes.
  json self_wildcard = {
      {"schema_version", 1},
      {"nodes",
       {node("w", "text",
             {{"textTarget", {{"nodeId", "note"}, {"cellId", "c"}}},
              {"inputs", {{"text", {{{"canvasNodeId", "note"}, {"cellId", "*text"}}}}}}})}}};
  // The producer of a canvas node writes it when no text node does.
  json by_result = {
      {"schema_version", 1},
      {"nodes",
       {node("g", "generation",
             {{"resultNodeIds", {"canvas-1"}},
              {"inputs", {{"image", {{{"canvasNodeId", "canvas-1"}, {"cellId", "*"}}}}}}})}}};
  // The cycle has its own message, so these rows can fix which fault is reported when a document
  // has two. A bad node field or an unknown reference wins over a cycle, whether the reference
  // sits inside the ring or beside it. A cycle in turn wins over a bad run. Moving the run check
  // ahead of the cycle check would break the last row.
  run_cases({
      {"chain in order", chain({"a", "b", "c"}), kOk},
      {"chain reversed", chain({"c", "b", "a"}), kOk},
      {"chain mixed", chain({"b", "c", "a"}), kOk},
      {"two nodes in a loop", loop2, kCycle},
      {"unknown reference beside a loop",
       with(loop2,
            [&](json& d) {
              d["nodes"].push_back(node("z", "skill", {{"inputs", {{"text", {ref("ghost")}}}}}));
            }),
       kInvalid},
      {"unknown reference inside the loop",
       with(loop2, [&](json& d) { d["nodes"][0]["inputs"]["text"].push_back(ref("ghost")); }),
       kInvalid},
      {"a bad node beats the loop",
       with(loop2,
            [](json& d) {
              d["nodes"].push_back(node("bad", "skill", {{"action", nullptr}}));
            }),
       kInvalid},
      {"a writer reading its own cell", self_cell, kCycle},
      {"a writer reading all text of its note", self_wildcard, kCycle},
      {"a producer reading what it produced", by_result, kCycle},
      {"a loop beats a bad run", with(loop2, [](json& d) { d["run"] = "not a run"; }), kCycle},
  });
}

// Builds a run the way node() builds a node. The extras are applied last and can override any
// default, which is how one row gets a numeric id.
json run(const std::string& id, const std::string& status, json order,
         json extra = json::object()) {
  json r = {{"id", id},
            {"threadId", "t"},
            {"status", status},
            {"order", order},
            {"steps", json::object()}};
  r.update(extra);
  return r;
}

TEST(ValidateWorkflow, PhaseFourRuns) {
  // Sets the runs list on a fresh base document. The base's null "run" stays in place, and once
  // runs is present the value of run is not checked, as the first row shows by setting it to 5.
  auto runs = [](json list) { return with(base(), [=](json& d) { d["runs"] = list; }); };
  // An active run, running or waiting, must list its locks without repeats, keep its writes within
  // its locks and its order within its writes. Two active runs may overlap on nodes both merely
  // read: gen with src and w1 with src share only src and pass. If the first run locks w1 while
  // the second has w1 in its order, the pair is refused, although neither gives writeNodeIds.
  // Finished or stopped runs skip the lock checks, but their order must still name existing nodes
  // and no planner.
  run_cases({
      {"runs present, run ignored", with(runs(json::array()), [](json& d) { d["run"] = 5; }), kOk},
      {"run a text", with(base(), [](json& d) { d["run"] = "x"; }), kInvalid},
      {"single run", with(base(), [](json& d) { d["run"] = run("r", "running", {"gen"}); }), kOk},
      {"runs not a list", runs(json::object()), kInvalid},
      {"trigger queue", runs({run("r", "done", {"gen"}, {{"triggerQueue", {"trig"}}})}), kOk},
      {"trigger queue of a skill", runs({run("r", "done", {"gen"}, {{"triggerQueue", {"gen"}}})}),
       kInvalid},
      {"trigger queue not a list", runs({run("r", "done", {"gen"}, {{"triggerQueue", "trig"}})}),
       kInvalid},
      {"order with a planner, stopped", runs({run("r", "stopped", {"plan"})}), kInvalid},
      {"unknown status", runs({run("r", "paused", {"gen"})}), kInvalid},
      {"numeric id", runs({run("r", "done", {"gen"}, {{"id", 3}})}), kInvalid},
      {"no thread",
       with(runs({run("r", "done", {"gen"})}), [](json& d) { d["runs"][0].erase("threadId"); }),
       kInvalid},
      {"steps a list", runs({run("r", "done", {"gen"}, {{"steps", json::array()}})}), kInvalid},
      {"order unknown node", runs({run("r", "done", {"ghost"})}), kInvalid},
      {"order not a list", runs({run("r", "done", "gen")}), kInvalid},
      {"repeated run id", runs({run("r", "done", {"gen"}), run("r", "failed", {"w1"})}), kInvalid},
      {"run not an object", runs({5}), kInvalid},
      {"locked list repeats",
       runs({run("r", "running", {"gen"}, {{"lockedNodeIds", {"gen", "gen"}}})}), kInvalid},
      {"write outside the locks",
       runs({run("r", "waiting", {"gen"},
                 {{"lockedNodeIds", {"gen"}}, {"writeNodeIds", {"gen", "w1"}}})}),
       kInvalid},
      {"order outside the writes",
       runs({run("r", "running", {"gen", "w1"},
                 {{"lockedNodeIds", {"gen", "w1"}}, {"writeNodeIds", {"gen"}}})}),
       kInvalid},
      {"locks of an inactive run are not checked",
       runs({run("r", "done", {"gen"}, {{"lockedNodeIds", {"ghost", "ghost"}}})}), kOk},
      {"two active runs reading the same node",
       runs({run("a", "running", {"gen"}, {{"lockedNodeIds", {"gen", "src"}}}),
             run("b", "waiting", {"w1"}, {{"lockedNodeIds", {"w1", "src"}}})}),
       kOk},
      {"two active runs writing the same node",
       runs({run("a", "running", {"gen"}), run("b", "running", {"gen"})}), kInvalid},
      {"an earlier run reading what a later one writes",
       runs({run("a", "running", {"gen"}, {{"lockedNodeIds", {"gen", "w1"}}}),
             run("b", "running", {"w1"})}),
       kInvalid},
      {"a stopped run overlapping an active one",
       runs({run("a", "running", {"gen"}), run("b", "stopped", {"gen"})}), kOk},
  });
}

json loop_run(json loop, const std::string& status = "running") {
  // The order holds the loop node and both body nodes, because a loop state is refused if its node
  // or a body id is not in the run's order.
  return run("r", status, {"loop", "gen", "w1"}, {{"loop", loop}});
}

// The record of one finished pass over the body. Both steps are done, as a completed pass
// requires; a row that wants a failed step changes it afterwards.
json completed(json outputs) {
  return {{"outputs", outputs},
          {"steps", {{"gen", {{"status", "done"}}}, {"w1", {{"status", "done"}}}}}};
}

json completed() {
  // w1 has an empty outputs object instead of none: a body node's entry may be empty but must be
  // there, as the row missing a body output shows.
  return completed({{"gen", {{"o", {{"type", "image"}, {"assetIds", {"done-asset"}}}}}},
                    {"w1", json::object()}});
}

// A loop state over the base document's loop card with gen and w1 as its body.
json loop_state(const json& extra) {
  // A loop that has not finished any pass. It leaves out startIndex and items, so rows without
  // them test the state before the items are known, with the start taken as 0.
  json l = {
      {"nodeId", "loop"}, {"bodyIds", {"gen", "w1"}}, {"index", 0}, {"completed", json::array()}};
  l.update(extra);
  return l;
}

json items(int n) {
  json out = json::array();
  for (int i = 0; i < n; ++i) {
    // Each item gets its own asset id, item-0, item-1 and so on, so the collected set shows
    // exactly which items were visited.
    out.push_back({{"text", "item"}, {"assetIds", {"item-" + std::to_string(i)}}});
  }
  return out;
}

TEST(ValidateWorkflow, RunLoops) {
  // These rows call check_run_loop() directly with the base document's nodes, so the rules on
  // locks and overlapping runs play no part. A run that isn't an object passes here, although the
  // document check refuses it.
  const json nodes = base()["nodes"];
  // The rows agree on one rule for index: startIndex plus the number of completed passes, held at
  // the last item. In the worked row 1 + 2 = 3, but the last of 3 items is 2, so index is 2. As
  // that sum reaches the item count, the same state may also be done; with one pass completed from
  // start 0 it may not. Items number 1 to 100 and startIndex 100 is refused. Completed outputs are
  // checked more loosely than a node's own: a text output needs its type but no text.
  struct LoopCase {
    std::string name;
    json run;
    bool valid;
  } cases[] = {
      {"no loop", run("r", "running", {"gen"}), true},
      {"not an object", json("x"), true},
      {"loop null", loop_run(nullptr), false},
      {"fresh loop without items", loop_run(loop_state(json::object())), true},
      {"fresh loop done", loop_run(loop_state(json::object()), "done"), false},
      {"start 3 index 3 without items", loop_run(loop_state({{"startIndex", 3}, {"index", 3}})),
       true},
      {"index ahead without items", loop_run(loop_state({{"index", 1}})), false},
      {"loop node not a loop", loop_run(loop_state({{"nodeId", "gen"}, {"bodyIds", {"w1"}}})),
       false},
      {"loop node not in order",
       run("r", "running", {"gen", "w1"}, {{"loop", loop_state(json::object())}}), false},
      {"body holds the loop node", loop_run(loop_state({{"bodyIds", {"loop"}}})), false},
      {"body outside the order", loop_run(loop_state({{"bodyIds", {"src"}}})), false},
      {"body repeated", loop_run(loop_state({{"bodyIds", {"gen", "gen"}}})), false},
      {"body empty", loop_run(loop_state({{"bodyIds", json::array()}})), false},
      {"negative index", loop_run(loop_state({{"index", -1}})), false},
      {"start 100", loop_run(loop_state({{"startIndex", 100}, {"index", 100}})), false},
      {"worked: 3 items, start 1, two done, index 2",
       loop_run(loop_state({{"items", items(3)},
                            {"startIndex", 1},
                            {"index", 2},
                            {"completed", {completed(), completed()}}})),
       true},
      {"the same, done",
       loop_run(loop_state({{"items", items(3)},
                            {"startIndex", 1},
                            {"index", 2},
                            {"completed", {completed(), completed()}}}),
                "done"),
       true},
      {"done before the end",
       loop_run(loop_state({{"items", items(3)}, {"index", 1}, {"completed", {completed()}}}),
                "done"),
       false},
      {"index behind",
       loop_run(loop_state({{"items", items(3)}, {"index", 0}, {"completed", {completed()}}})),
       false},
      {"index past the items",
       loop_run(loop_state({{"items", items(3)}, {"index", 3}, {"startIndex", 3}})), false},
      {"no items", loop_run(loop_state({{"items", json::array()}})), false},
      {"101 items", loop_run(loop_state({{"items", items(101)}})), false},
      {"item without asset list", loop_run(loop_state({{"items", {{{"text", "a"}}}}})), false},
      {"item with an empty asset",
       loop_run(loop_state({{"items", {{{"text", "a"}, {"assetIds", {""}}}}}})), false},
      {"completed record missing a body output",
       loop_run(loop_state({{"items", items(2)},
                            {"index", 1},
                            {"completed", {completed({{"gen", json::object()}})}}})),
       false},
      {"completed step not done",
       loop_run(loop_state(
           {{"items", items(2)},
            {"index", 1},
            {"completed",
             {with(completed(), [](json& c) { c["steps"]["w1"]["status"] = "failed"; })}}})),
       false},
      {"completed output without type",
       loop_run(
           loop_state({{"items", items(2)},
                       {"index", 1},
                       {"completed",
                        {completed({{"gen", {{"o", json::object()}}}, {"w1", json::object()}})}}})),
       false},
      {"completed text output needs no text",
       loop_run(loop_state(
           {{"items", items(2)},
            {"index", 1},
            {"completed",
             {completed({{"gen", {{"o", {{"type", "text"}}}}}, {"w1", json::object()}})}}})),
       true},
  };
  for (const auto& c : cases) {
    // A fresh set for each row, since the check adds the ids it finds to the set it is given.
    AssetIdSet assets;
    EXPECT_EQ(check_run_loop(c.run, nodes, assets).has_value(), c.valid) << c.name;
  }
  AssetIdSet assets;
  // Picks the worked row by position, counting from 0. Adding or removing a row above it shifts
  // the index and would test another state here.
  ASSERT_TRUE(check_run_loop(cases[15].run, nodes, assets));
  // The items' assets are collected in full, including item-0, which lies before the start index
  // of 1. Both completed passes name done-asset, and the set keeps it once.
  EXPECT_EQ(assets, (AssetIdSet{"done-asset", "item-0", "item-1", "item-2"}));
  AssetIdSet none;
  // This loop state passes against the base document's nodes, so the empty node list is what makes
  // it fail: the loop node can't be found.
  EXPECT_FALSE(check_run_loop(loop_run(loop_state(json::object())), json::array(), none));
}

TEST(ValidateWorkflow, CollectsEveryReferencedAsset) {
  json d = with(base(), [](json& d) {
    // A single asset entry with an empty id is accepted and the empty string is collected, which
    // is why the expected set begins with "". Inside a group an empty id would be refused.
    at(d, "gen")["inputs"]["image"] = {{{"assetId", ""}},
                                       {{"groupId", "g"}, {"assetIds", {"group-1", "group-2"}}}};
    at(d, "gen")["outputs"]["t"] = {{"type", "text"}, {"text", "x"}, {"assetIds", {"text-out"}}};
    // The run is already done, yet its loop's assets still count. With one item and one completed
    // pass the sum 0 + 1 goes past the end, so index stays at 0 for the state to be valid.
    d["runs"] = {run("r", "done", {"loop", "gen", "w1"},
                     {{"loop",
                       {{"nodeId", "loop"},
                        {"bodyIds", {"gen", "w1"}},
                        {"index", 0},
                        {"items", items(1)},
                        {"completed", {completed()}}}}})};
  });
  // One id or more from each place that can hold assets: single and grouped inputs, image and text
  // outputs, loop items and completed passes. Dropping any of these from the collection changes
  // the set.
  EXPECT_EQ(
      validate_workflow_document(d).value(),
      (AssetIdSet{"", "a-in", "a-out", "done-asset", "group-1", "group-2", "item-0", "text-out"}));
}

}  // namespace
}  // namespace qv::core::canvas_workflow
