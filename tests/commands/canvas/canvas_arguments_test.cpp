// What the canvas commands refuse before their body runs: the argument texts of the dispatcher
// and the record readers, for every command that takes a record or a list.
#include <gtest/gtest.h>

#include "canvas_commands_fixture.h"

namespace qv::commands::testing {
namespace {

// Adds nothing to the fixture and only gives these tests a suite name of their own.
class CanvasArgumentsTest : public CanvasCommandsTest {};

// Checks the fixture's registration against a written list of names. A canvas command that is left
// without a handler shows up here by name, rather than as a puzzling failure in some test that
// calls it.
TEST_F(CanvasArgumentsTest, EveryCanvasCommandHasAHandler) {
  const char* names[] = {"project_canvas_get",
                         "project_canvas_ensure",
                         "project_canvas_update_draft",
                         "project_canvas_touch",
                         "project_canvas_materialize",
                         "project_canvas_view_upsert",
                         "project_canvas_view_flush",
                         "project_canvas_node_create",
                         "project_canvas_node_update",
                         "project_canvas_node_remove",
                         "project_canvas_node_restore",
                         "project_canvas_note_update",
                         "project_canvas_edge_create",
                         "project_canvas_edge_delete",
                         "project_canvas_group_create",
                         "project_canvas_group_update",
                         "project_canvas_group_set_items",
                         "project_canvas_group_delete",
                         "project_thread_create",
                         "project_thread_archive",
                         "project_thread_restore",
                         "project_canvas_for_node",
                         "project_canvas_for_asset",
                         "canvas_workflow_get",
                         "canvas_workflow_save"};
  // Read once, after the fixture has registered everything. Each name is then looked up separately
  // with EXPECT, so a single run reports all the gaps.
  const auto unserved = dispatcher_.unserved();
  for (const char* name : names) {
    EXPECT_EQ(std::find(unserved.begin(), unserved.end(), name), unserved.end()) << name;
  }
}

// Each error is compared whole, so its wording is part of what the commands promise. The project
// `p1` is not created here: a refusal has to come from reading the arguments, before anything is
// looked up in the database.
TEST_F(CanvasArgumentsTest, RefusedArgumentsNameTheKeyAndTheReadersMessage) {
  // The inside of a node record, left open so each case can finish it. `zIndex` and
  // `positionLocked` are missing on purpose: adding only `zIndex` produces the missing field error
  // for `positionLocked`, and adding both lets a case break one value at a time.
  const std::string node =
      R"("id":"n","projectId":"p1","kind":"note","payloadJson":"{}","x":1,"y":2,"width":3,"height":4)";
  // Enough for creating a group, where the role may be left out. An update also needs both times,
  // so adding only `createdAt` is refused for want of `updatedAt`.
  const std::string group =
      R"("id":"g","projectId":"p1","name":"n","x":0,"y":0,"width":1,"height":1,"zIndex":0)";
  // Lacks `viewMode` and `timelineScope`. With only the scope added, the mode is reported as
  // missing; with both, the unknown mode `grid` is what gets refused.
  const std::string view = R"("projectId":"p1","panX":0,"panY":0,"zoom":1)";
  // Lacks only `titleSource`. With a valid one added the record reads in full, so the later cases
  // can reach the faults in `initialThreads` and `initialNodes`.
  const std::string mat =
      R"("projectId":"x","name":"n","workspacePath":"","workspaceKey":"k","kind":"user","draftJson":"{}")";
  // All texts open with the argument's key and the command, but a gap is worded by where it lies:
  // an absent argument is a `missing required key`, an absent field inside a record a `missing
  // field`. Some cases also fix the reading order. The one with role `{}` and `nodeIds` 5 has two
  // faults and must name `value`, so the record is read before the list. An update with an empty
  // `value` and no `nodeId` must name `nodeId`.
  struct Case {
    // Numbers are strict: 2.0 is refused for an i64 although it is whole, and 9223372036854775808,
    // one above the largest i64, is an invalid value rather than an invalid type. Variant names
    // are case sensitive, so `Final` does not read as `final`. A role given as a map needs exactly
    // one key with null under it, so `{"style":1}` and `{}` fail differently. A thread given as an
    // array needs all four elements; three are refused by length.
    std::string command, args, error;
  } cases[] = {
      {"project_canvas_get", "{}",
       "invalid args `projectId` for command `project_canvas_get`: command project_canvas_get "
       "missing required key projectId"},
      {"project_canvas_get", R"({"projectId":5})",
       "invalid args `projectId` for command `project_canvas_get`: invalid type: integer `5`, "
       "expected a string"},
      {"project_canvas_update_draft", R"({"projectId":"p1","draftJson":{}})",
       "invalid args `draftJson` for command `project_canvas_update_draft`: invalid type: map, "
       "expected a string"},
      {"project_canvas_node_create", "{\"value\":{" + node + R"(,"zIndex":0}})",
       "invalid args `value` for command `project_canvas_node_create`: missing field "
       "`positionLocked`"},
      {"project_canvas_node_create", "{\"value\":{" + node + R"(,"zIndex":0,"positionLocked":1}})",
       "invalid args `value` for command `project_canvas_node_create`: invalid type: integer `1`, "
       "expected a boolean"},
      {"project_canvas_node_create",
       "{\"value\":{" + node + R"(,"zIndex":2.0,"positionLocked":false}})",
       "invalid args `value` for command `project_canvas_node_create`: invalid type: floating "
       "point `2.0`, expected i64"},
      {"project_canvas_node_create",
       "{\"value\":{" + node + R"(,"zIndex":0,"positionLocked":false,"role":"Final"}})",
       "invalid args `value` for command `project_canvas_node_create`: unknown variant `Final`, "
       "expected one of `reference`, `output`, `intermediate`, `final`"},
      {"project_canvas_node_create", R"({"value":"n"})",
       "invalid args `value` for command `project_canvas_node_create`: invalid type: string \"n\", "
       "expected struct NewCanvasNode"},
      {"project_canvas_node_update",
       R"({"nodeId":"n","value":{"x":0,"y":0,"width":1,"height":1,"zIndex":0,"positionLocked":false,"note":1}})",
       "invalid args `value` for command `project_canvas_node_update`: unknown field `note`, "
       "expected one of `x`, `y`, `width`, `height`, `zIndex`, `positionLocked`"},
      {"project_canvas_node_update", R"({"value":{}})",
       "invalid args `nodeId` for command `project_canvas_node_update`: command "
       "project_canvas_node_update missing required key nodeId"},
      {"project_canvas_edge_create",
       R"({"value":{"id":"e","projectId":"p1","threadId":"t","fromNodeId":"a","toNodeId":"b","kind":"Input","ordinal":0}})",
       "invalid args `value` for command `project_canvas_edge_create`: unknown variant `Input`, "
       "expected one of `input`, `produced`, `continued`, `retry`, `branch`, `agent_step`"},
      {"project_canvas_edge_create",
       R"({"value":{"id":"e","projectId":"p1","threadId":"t","fromNodeId":"a","toNodeId":"b","kind":"input","ordinal":9223372036854775808}})",
       "invalid args `value` for command `project_canvas_edge_create`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"project_canvas_view_upsert", "{\"value\":{" + view + R"(,"timelineScope":"all"}})",
       "invalid args `value` for command `project_canvas_view_upsert`: missing field `viewMode`"},
      {"project_canvas_view_flush",
       "{\"value\":{" + view + R"(,"viewMode":"grid","timelineScope":"all"}})",
       "invalid args `value` for command `project_canvas_view_flush`: unknown variant `grid`, "
       "expected `canvas` or `timeline`"},
      {"project_canvas_group_create", "{\"value\":{" + group + R"(,"role":"Style"},"nodeIds":[]})",
       "invalid args `value` for command `project_canvas_group_create`: unknown variant `Style`, "
       "expected one of `base`, `style`, `composition`, `candidate`, `rejected`"},
      {"project_canvas_group_create",
       "{\"value\":{" + group + R"(,"role":{"style":1}},"nodeIds":[]})",
       "invalid args `value` for command `project_canvas_group_create`: invalid type: integer `1`, "
       "expected unit"},
      {"project_canvas_group_create", "{\"value\":{" + group + R"(,"role":{}},"nodeIds":5})",
       "invalid args `value` for command `project_canvas_group_create`: invalid value: map, "
       "expected map with a single key"},
      {"project_canvas_group_create", "{\"value\":{" + group + R"(},"nodeIds":"n"})",
       "invalid args `nodeIds` for command `project_canvas_group_create`: invalid type: string "
       "\"n\", expected a sequence"},
      {"project_canvas_group_update", "{\"value\":{" + group + R"(,"createdAt":1}})",
       "invalid args `value` for command `project_canvas_group_update`: missing field `updatedAt`"},
      {"project_canvas_group_set_items", R"({"groupId":"g","nodeIds":[1]})",
       "invalid args `nodeIds` for command `project_canvas_group_set_items`: invalid type: integer "
       "`1`, expected a string"},
      {"project_thread_create",
       R"({"value":{"id":"t","projectId":"p1","title":"x","origin":"Direct"}})",
       "invalid args `value` for command `project_thread_create`: unknown variant `Direct`, "
       "expected one of `direct`, `generation_backfill`, `agent_backfill`, `merged_legacy`"},
      {"project_thread_create", R"({"value":["t","p1","x"]})",
       "invalid args `value` for command `project_thread_create`: invalid length 3, expected "
       "struct NewCreativeThread with 4 elements"},
      {"project_canvas_materialize",
       "{\"value\":{" + mat + R"(,"titleSource":"auto"},"initialThreads":[],"initialNodes":[]})",
       "invalid args `value` for command `project_canvas_materialize`: unknown variant `auto`, "
       "expected one of `default`, `first_prompt`, `manual`"},
      {"project_canvas_materialize",
       "{\"value\":{" + mat + R"(,"titleSource":"manual"},"initialThreads":[],"initialNodes":{}})",
       "invalid args `initialNodes` for command `project_canvas_materialize`: invalid type: map, "
       "expected a sequence"},
      {"project_canvas_materialize",
       "{\"value\":{" + mat + R"(,"titleSource":"manual"},"initialNodes":[]})",
       "invalid args `initialThreads` for command `project_canvas_materialize`: command "
       "project_canvas_materialize missing required key initialThreads"},
      {"project_canvas_for_node", R"({"projectId":"p","nodeId":"n"})",
       "invalid args `threadId` for command `project_canvas_for_node`: command "
       "project_canvas_for_node missing required key threadId"},
      {"canvas_workflow_save", R"({"projectId":"p1","revision":1.5,"document":{}})",
       "invalid args `revision` for command `canvas_workflow_save`: invalid type: floating point "
       "`1.5`, expected i64"},
      {"canvas_workflow_save", R"({"projectId":"p1","revision":0})",
       "invalid args `document` for command `canvas_workflow_save`: command canvas_workflow_save "
       "missing required key document"},
  };
  // EXPECT lets the remaining cases run after a mismatch. The arguments are printed along with the
  // command because several cases share one command.
  for (const auto& k : cases)
    EXPECT_EQ(rejected(k.command, k.args), k.error) << k.command << " " << k.args;
}

// The counterpart of the refusals above: unusual but valid forms must be read and carried out.
// These calls do reach the database, so the project has to exist first.
TEST_F(CanvasArgumentsTest, AlternativeFormsThatReadTheSame) {
  c.add_project("p1");
  // A thread as an array of its fields, a role as a single-key map, a repeated key's last value.
  auto thread = nlohmann::json::parse(
      ok("project_thread_create", R"({"value":["t1","p1","  Title ","direct"]})"));
  // The array is read by position as id, project, title and origin. The spaces around the title
  // are trimmed before it is stored.
  EXPECT_EQ(thread["title"], "Title");
  auto group = nlohmann::json::parse(ok(
      "project_canvas_group_create",
      R"({"value":{"id":"g","projectId":"p1","name":"first","name":"n","role":{"style":null},"x":0,"y":0,"width":1,"height":1,"zIndex":0,"extra":[1]},"nodeIds":[]})"));
  // A map with the single key `style` and null under it reads the same as the plain string, and
  // the reply gives back the plain form.
  EXPECT_EQ(group["role"], "style");
  // The parsed arguments hold one value per key, so of `first` and `n` the later stays. The
  // unknown `extra` in the same record is passed over, unlike `note` in a node update, which is
  // refused.
  EXPECT_EQ(group["name"], "n");
  // null for the optional view of a materialisation.
  ok("project_canvas_materialize",
     R"({"value":{"projectId":"m-1","name":"M","workspacePath":"","workspaceKey":"k-m","kind":"user","titleSource":"default","draftJson":"{\"schema_version\":1}"},"initialThreads":[],"initialNodes":[],"initialView":null})");
}

}  // namespace
}  // namespace qv::commands::testing
