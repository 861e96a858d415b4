// Replies of the canvas commands as the page receives them: exact bytes where the state is
// known, key order and null answers otherwise.
#include <gtest/gtest.h>

#include "canvas_commands_fixture.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;

// Replies are compared in two ways: as whole text where each value is fixed by the test, and
// through keys() where a clock reading makes the text vary.
class CanvasRepliesTest : public CanvasCommandsTest {
 protected:
  // Returns the names of the outermost members only, in the order the reply has them; nested
  // objects are not entered.
  static std::vector<std::string> keys(const std::string& reply_text) {
    // ordered_json keeps the member order of the text.
    std::vector<std::string> out;
    // The plain json type sorts its keys and would hide a change of order. The value is kept in a
    // variable because items() refers to it and it must outlive the loop.
    const auto value = nlohmann::ordered_json::parse(reply_text);
    for (const auto& [k, v] : value.items()) out.push_back(k);
    return out;
  }
};

// Rows are inserted directly so that times, ids and flags are known, and the full reply can be
// compared byte for byte. A second project checks that each snapshot holds only its own rows.
TEST_F(CanvasRepliesTest, TheSnapshotInItsOrdersAndKeyOrder) {
  c.add_project("p1");
  c.add_project("p2");
  // The cards go in as n3, n2, n1, n0, the reverse of the expected order, so insertion order
  // cannot pass. Threads tb and ta share createdAt 20, and ta still has to come first. n2 is
  // hidden and ta is archived, yet both belong in the snapshot.
  c.exec(R"sql(
    INSERT INTO creative_threads (id,project_id,title,origin,archived_at,created_at,updated_at)
      VALUES ('tb','p1','B','direct',NULL,20,20),('ta','p1','A','agent_backfill',30,20,31);
    INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,
      height,z_index,position_locked,hidden_at,created_at,updated_at) VALUES
      ('n3','p1',NULL,'note',NULL,NULL,'{"schema_version":1,"text":""}',1.5,-2,10,20,1,1,NULL,5,6),
      ('n2','p1','ta','prompt',NULL,NULL,'{"schema_version":1,"text":"t"}',0,0,10,10,1,0,40,5,41),
      ('n1','p1','ta','prompt',NULL,NULL,'{"schema_version":1,"text":"u"}',0,0,10,10,1,0,NULL,4,4),
      ('n0','p1','ta','prompt',NULL,NULL,'{"schema_version":1,"text":"v"}',0,0,10,10,0,0,NULL,9,9),
      ('other','p2',NULL,'note',NULL,NULL,'{}',0,0,1,1,0,0,NULL,1,1);
    INSERT INTO canvas_groups (id,project_id,name,role,x,y,width,height,z_index,created_at,updated_at)
      VALUES ('g','p1','G',NULL,0,0,5,5,0,7,7);
    INSERT INTO canvas_group_items VALUES ('p1','g','n3',0);
    INSERT INTO canvas_views (project_id,pan_x,pan_y,zoom,source_panel_width,active_node_id,
      focused_thread_id,view_mode,timeline_scope,updated_at) VALUES ('p1',1,2,0.5,NULL,'n1','ta','timeline','all',8);
  )sql");
  // Adjacent literals join into one text. Coordinates stored as 0 are written as 0.0 while zIndex
  // stays an integer, the lock column's 0 and 1 become false and true, and empty columns appear as
  // null instead of being left out.
  const std::string expected =
      R"({"canvas":{"projectId":"p1","draftJson":"{\"schema_version\":1}","createdAt":100,"updatedAt":100},)"
      R"("threads":[{"id":"ta","projectId":"p1","title":"A","origin":"agent_backfill","archivedAt":30,"createdAt":20,"updatedAt":31},)"
      R"({"id":"tb","projectId":"p1","title":"B","origin":"direct","archivedAt":null,"createdAt":20,"updatedAt":20}],)"
      R"("nodes":[{"id":"n0","projectId":"p1","threadId":"ta","kind":"prompt","assetId":null,"role":null,"payloadJson":"{\"schema_version\":1,\"text\":\"v\"}","x":0.0,"y":0.0,"width":10.0,"height":10.0,"zIndex":0,"positionLocked":false,"hiddenAt":null,"createdAt":9,"updatedAt":9},)"
      R"({"id":"n1","projectId":"p1","threadId":"ta","kind":"prompt","assetId":null,"role":null,"payloadJson":"{\"schema_version\":1,\"text\":\"u\"}","x":0.0,"y":0.0,"width":10.0,"height":10.0,"zIndex":1,"positionLocked":false,"hiddenAt":null,"createdAt":4,"updatedAt":4},)"
      R"({"id":"n2","projectId":"p1","threadId":"ta","kind":"prompt","assetId":null,"role":null,"payloadJson":"{\"schema_version\":1,\"text\":\"t\"}","x":0.0,"y":0.0,"width":10.0,"height":10.0,"zIndex":1,"positionLocked":false,"hiddenAt":40,"createdAt":5,"updatedAt":41},)"
      R"({"id":"n3","projectId":"p1","threadId":null,"kind":"note","assetId":null,"role":null,"payloadJson":"{\"schema_version\":1,\"text\":\"\"}","x":1.5,"y":-2.0,"width":10.0,"height":20.0,"zIndex":1,"positionLocked":true,"hiddenAt":null,"createdAt":5,"updatedAt":6}],)"
      R"("groups":[{"id":"g","projectId":"p1","name":"G","role":null,"x":0.0,"y":0.0,"width":5.0,"height":5.0,"zIndex":0,"createdAt":7,"updatedAt":7}],)"
      R"("groupItems":[{"projectId":"p1","groupId":"g","nodeId":"n3","ordinal":0}],"edges":[],)"
      R"("view":{"projectId":"p1","panX":1.0,"panY":2.0,"zoom":0.5,"sourcePanelWidth":null,"activeNodeId":"n1","focusedThreadId":"ta","viewMode":"timeline","timelineScope":"all","updatedAt":8}})";
  EXPECT_EQ(ok("project_canvas_get", R"({"projectId":"p1"})"), expected);
  // Without rows the lists are [] and the view is null. The payload {} is returned as stored,
  // although it has no schema_version.
  EXPECT_EQ(
      ok("project_canvas_get", R"({"projectId":"p2"})"),
      R"({"canvas":{"projectId":"p2","draftJson":"{\"schema_version\":1}","createdAt":100,"updatedAt":100},"threads":[],"nodes":[{"id":"other","projectId":"p2","threadId":null,"kind":"note","assetId":null,"role":null,"payloadJson":"{}","x":0.0,"y":0.0,"width":1.0,"height":1.0,"zIndex":0,"positionLocked":false,"hiddenAt":null,"createdAt":1,"updatedAt":1}],"groups":[],"groupItems":[],"edges":[],"view":null})");
}

TEST_F(CanvasRepliesTest, CanvasRowCommands) {
  // The project exists but has no canvas row, a state in which the commands differ: get is
  // rejected, the draft update answers false, and ensure creates the row.
  c.add_project({.id = "p1", .with_canvas = false});
  EXPECT_EQ(rejected("project_canvas_get", R"({"projectId":"p1"})"),
            "not found: project canvas p1");
  EXPECT_EQ(ok("project_canvas_update_draft",
               R"({"projectId":"p1","draftJson":"{\"schema_version\":1}"})"),
            "false");
  const std::string ensured = ok("project_canvas_ensure", R"({"projectId":"p1"})");
  EXPECT_EQ(keys(ensured),
            (std::vector<std::string>{"projectId", "draftJson", "createdAt", "updatedAt"}));
  EXPECT_EQ(json::parse(ensured)["draftJson"], R"({"schema_version":1})");
  // The same text, times included, so a second ensure leaves the row as it was.
  EXPECT_EQ(ok("project_canvas_ensure", R"({"projectId":"p1"})"), ensured);
  // An id made of spaces counts as empty and gets its own message, apart from that for an unknown
  // project.
  EXPECT_EQ(rejected("project_canvas_ensure", R"({"projectId":"  "})"),
            "project canvas: project id must not be empty");
  EXPECT_EQ(rejected("project_canvas_ensure", R"({"projectId":"nobody"})"),
            "not found: project nobody");

  // The same command answered false above; it succeeds now because ensure has made the row.
  EXPECT_EQ(ok("project_canvas_update_draft",
               R"({"projectId":"p1","draftJson":"{\"schema_version\":1,\"x\":2}"})"),
            "true");
  EXPECT_EQ(json::parse(ok("project_canvas_get", R"({"projectId":"p1"})"))["canvas"]["draftJson"],
            R"({"schema_version":1,"x":2})");
  // The version must be the integer 1: 1.0 is refused although the numbers are equal.
  EXPECT_EQ(rejected("project_canvas_update_draft",
                     R"({"projectId":"p1","draftJson":"{\"schema_version\":1.0}"})"),
            "project canvas: draft_json must use schema_version 1");
  // Only the prefix is compared, so the wording after it can change without breaking the test.
  EXPECT_TRUE(rejected("project_canvas_update_draft", R"({"projectId":"p1","draftJson":"{"})")
                  .starts_with("json: "));
  EXPECT_EQ(ok("project_canvas_touch", R"({"projectId":"p1"})"), "true");
  // An empty id just matches nothing here, whereas ensure rejects a blank one.
  EXPECT_EQ(ok("project_canvas_touch", R"({"projectId":""})"), "false");
}

TEST_F(CanvasRepliesTest, TheViewReplyIsTheNextSnapshotsView) {
  c.add_project("p1");
  // The zoom and the panel width are out of range on purpose, and activeNodeId and focusedThreadId
  // are omitted. The same arguments go to upsert and later to flush.
  const std::string args =
      R"({"value":{"projectId":"p1","panX":-3,"panY":4.5,"zoom":9,"sourcePanelWidth":100,"workspaceWidth":1000,"viewMode":"canvas","timelineScope":"focused"}})";
  const std::string stored = ok("project_canvas_view_upsert", args);
  // The two omitted ids are still members of the reply, and workspaceWidth is not.
  EXPECT_EQ(keys(stored),
            (std::vector<std::string>{"projectId", "panX", "panY", "zoom", "sourcePanelWidth",
                                      "activeNodeId", "focusedThreadId", "viewMode",
                                      "timelineScope", "updatedAt"}));
  auto view = json::parse(stored);
  // Zoom 9 is lowered to 2.4, the upper end; the host test covers the lower end with 0.01 becoming
  // 0.1.
  EXPECT_EQ(view["zoom"], 2.4);
  // A panel of 100 is widened to 240 in a workspace of 1000.
  EXPECT_EQ(view["sourcePanelWidth"], 240.0);
  // Pan values are not limited in this way, so the negative one passes unchanged.
  EXPECT_EQ(view["panX"], -3.0);
  // ordered_json is needed here: the two dumps are equal only if the key order agrees as well as
  // the values.
  auto snapshot = nlohmann::ordered_json::parse(ok("project_canvas_get", R"({"projectId":"p1"})"));
  EXPECT_EQ(snapshot["view"].dump(), nlohmann::ordered_json::parse(stored).dump());
  const std::string flushed = ok("project_canvas_view_flush", args);
  auto a = json::parse(flushed);
  auto b = json::parse(stored);
  // The two writes can fall on different clock readings, so the time is taken out of both before
  // they are compared.
  a.erase("updatedAt");
  b.erase("updatedAt");
  EXPECT_EQ(a, b);
  // p2 was never added, and the flush must say so instead of creating a view for it.
  EXPECT_EQ(
      rejected(
          "project_canvas_view_flush",
          R"({"value":{"projectId":"p2","panX":0,"panY":0,"zoom":1,"viewMode":"canvas","timelineScope":"all"}})"),
      "not found: project canvas p2");
}

// A card that does not exist gives null for update, remove and restore, but an error for a note's
// text. The test sets these answers beside those for a real card.
TEST_F(CanvasRepliesTest, CardRepliesAndNullAnswers) {
  c.add_project("p1");
  const std::string created = ok(
      "project_canvas_node_create",
      R"({"value":{"id":"n1","projectId":"p1","kind":"note","payloadJson":"{\"schema_version\":1,\"text\":\"\"}","x":10,"y":20,"width":300,"height":200,"zIndex":3,"positionLocked":false}})");
  auto node = json::parse(created);
  // threadId, assetId and role were not sent, yet they are members of the reply, holding null.
  EXPECT_EQ(keys(created),
            (std::vector<std::string>{"id", "projectId", "threadId", "kind", "assetId", "role",
                                      "payloadJson", "x", "y", "width", "height", "zIndex",
                                      "positionLocked", "hiddenAt", "createdAt", "updatedAt"}));
  // The request has integers, and the reply writes positions and sizes with a decimal point but
  // zIndex without one. Parsed values would compare equal, so the text itself is searched.
  EXPECT_NE(created.find(R"("x":10.0,"y":20.0,"width":300.0,"height":200.0,"zIndex":3)"),
            std::string::npos)
      << created;
  EXPECT_TRUE(node["threadId"].is_null());
  // A fragment of the arguments, put behind two different node ids so that only the id differs
  // between the calls.
  const std::string layout =
      R"("value":{"x":1,"y":2,"width":3,"height":4,"zIndex":5,"positionLocked":true})";
  EXPECT_EQ(ok("project_canvas_node_update", "{\"nodeId\":\"ghost\"," + layout + "}"), "null");
  EXPECT_EQ(json::parse(ok("project_canvas_node_update",
                           "{\"nodeId\":\"n1\"," + layout + "}"))["positionLocked"],
            true);
  EXPECT_EQ(ok("project_canvas_node_remove", R"({"nodeId":"ghost"})"), "null");
  EXPECT_EQ(ok("project_canvas_node_restore", R"({"projectId":"p1","nodeId":"ghost"})"), "null");
  // The payload is valid, so the missing note is the only reason for the rejection.
  EXPECT_EQ(rejected("project_canvas_note_update",
                     R"({"nodeId":"ghost","payloadJson":"{\"schema_version\":1,\"text\":\"\"}"})"),
            "project canvas: note not found");
  EXPECT_EQ(
      json::parse(ok("project_canvas_note_update",
                     R"({"nodeId":"n1","payloadJson":"{\"schema_version\":1,\"text\":\"hi\"}"})"))
          ["payloadJson"],
      R"({"schema_version":1,"text":"hi"})");
  // This note is deleted outright, while the reference card of the next test, which has an edge,
  // is only hidden. Callers have to read the answer to know which of the two happened.
  EXPECT_EQ(ok("project_canvas_node_remove", R"({"nodeId":"n1"})"), R"("deleted")");
  EXPECT_EQ(
      rejected(
          "project_canvas_node_create",
          R"({"value":{"id":"n2","projectId":"nobody","kind":"note","payloadJson":"{}","x":0,"y":0,"width":1,"height":1,"zIndex":0,"positionLocked":false}})"),
      "not found: project canvas nobody");
}

// The calls follow one set of rows through its states. The card ref is hidden early and restored
// near the end, and the steps between rely on it being hidden.
TEST_F(CanvasRepliesTest, EdgeGroupThreadAndLookupReplies) {
  c.add_project("p1");
  c.add_asset("a1");
  EXPECT_EQ(keys(ok("project_thread_create",
                    R"({"value":{"id":"t1","projectId":"p1","title":"T","origin":"direct"}})")),
            (std::vector<std::string>{"id", "projectId", "title", "origin", "archivedAt",
                                      "createdAt", "updatedAt"}));
  ok("project_canvas_node_create",
     R"({"value":{"id":"ref","projectId":"p1","kind":"asset","assetId":"a1","role":"reference","payloadJson":"{\"schema_version\":1,\"snapshot\":{\"name\":\"a\"}}","x":0,"y":0,"width":1,"height":1,"zIndex":0,"positionLocked":false}})");
  ok("project_canvas_node_create",
     R"({"value":{"id":"pr","projectId":"p1","threadId":"t1","kind":"prompt","payloadJson":"{\"schema_version\":1,\"text\":\"x\"}","x":0,"y":0,"width":1,"height":1,"zIndex":0,"positionLocked":false}})");
  // Kept in a variable so that exactly the same edge can be sent twice.
  const std::string edge_args =
      R"({"value":{"id":"e1","projectId":"p1","threadId":"t1","fromNodeId":"ref","toNodeId":"pr","kind":"input","ordinal":0}})";
  const std::string edge = ok("project_canvas_edge_create", edge_args);
  EXPECT_EQ(keys(edge), (std::vector<std::string>{"id", "projectId", "threadId", "fromNodeId",
                                                  "toNodeId", "kind", "ordinal", "createdAt"}));
  // Sending the edge again returns the first reply with its createdAt, so a repeated request
  // neither fails nor writes a new time.
  EXPECT_EQ(ok("project_canvas_edge_create", edge_args), edge);
  EXPECT_EQ(ok("project_canvas_node_remove", R"({"nodeId":"ref"})"), R"("hidden")");
  // Hiding ref did not remove its edge, so the first deletion finds it and the second answers
  // false.
  EXPECT_EQ(ok("project_canvas_edge_delete", R"({"edgeId":"e1"})"), "true");
  EXPECT_EQ(ok("project_canvas_edge_delete", R"({"edgeId":"e1"})"), "false");

  // ref is hidden at this point and is still accepted as a group member.
  const std::string group = ok(
      "project_canvas_group_create",
      R"({"value":{"id":"g","projectId":"p1","name":" G ","x":0,"y":0,"width":1,"height":1,"zIndex":0},"nodeIds":["pr","ref"]})");
  EXPECT_EQ(keys(group),
            (std::vector<std::string>{"id", "projectId", "name", "role", "x", "y", "width",
                                      "height", "zIndex", "createdAt", "updatedAt"}));
  // The new list replaces the old one and numbering starts again: ref was second in the list at
  // creation and now has ordinal 0.
  EXPECT_EQ(ok("project_canvas_group_set_items", R"({"groupId":"g","nodeIds":["ref"]})"),
            R"([{"projectId":"p1","groupId":"g","nodeId":"ref","ordinal":0}])");
  // An empty list clears the group but keeps it, which is why the deletion further down still
  // answers true.
  EXPECT_EQ(ok("project_canvas_group_set_items", R"({"groupId":"g","nodeIds":[]})"), "[]");
  // The ids are unknown and repeated as well, but the missing group is what gets reported.
  EXPECT_EQ(
      rejected("project_canvas_group_set_items", R"({"groupId":"ghost","nodeIds":["x","x"]})"),
      "not found: canvas group ghost");
  // Updating an unknown group answers false, where setting its items is an error.
  EXPECT_EQ(
      ok("project_canvas_group_update",
         R"({"value":{"id":"ghost","projectId":"p1","name":"n","role":null,"x":0,"y":0,"width":1,"height":1,"zIndex":0,"createdAt":0,"updatedAt":0}})"),
      "false");
  EXPECT_EQ(ok("project_canvas_group_delete", R"({"groupId":"g"})"), "true");
  EXPECT_EQ(ok("project_canvas_group_delete", R"({"groupId":"g"})"), "false");

  EXPECT_EQ(ok("project_canvas_for_node", R"({"projectId":"p1","threadId":"t1","nodeId":"pr"})"),
            R"({"projectId":"p1","nodeId":"pr","threadId":"t1"})");
  // The only card showing a1 is hidden, so the lookup finds nothing until the restore below.
  EXPECT_EQ(ok("project_canvas_for_asset", R"({"assetId":"a1"})"), "null");
  ok("project_canvas_node_restore", R"({"projectId":"p1","nodeId":"ref"})");
  EXPECT_EQ(ok("project_canvas_for_asset", R"({"assetId":"a1"})"),
            R"({"projectId":"p1","nodeId":"ref","threadId":null})");
  EXPECT_EQ(ok("project_thread_archive", R"({"threadId":"t1"})"), "true");
  // The answer tells whether anything changed: a thread already archived gives false, and
  // restoring it gives true.
  EXPECT_EQ(ok("project_thread_archive", R"({"threadId":"t1"})"), "false");
  EXPECT_EQ(ok("project_thread_restore", R"({"threadId":"t1"})"), "true");
  // None of the calls above may send an event to the page; their replies are all it gets.
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(CanvasRepliesTest, MaterialisationReplyAndFolder) {
  // In the raw string the path C:\\x is already JSON-escaped and reads as C:\x. The thread, the
  // card and the view refer to one another by id and go in with a single call.
  const std::string args =
      R"({"value":{"projectId":"m-1","name":" Trip ","workspacePath":"C:\\x","workspaceKey":"k","kind":"user","titleSource":"manual","draftJson":"{\"schema_version\":1}"},)"
      R"("initialThreads":[{"id":"t","projectId":"m-1","title":"T","origin":"direct"}],)"
      R"("initialNodes":[{"id":"n","projectId":"m-1","threadId":"t","kind":"prompt","payloadJson":"{\"schema_version\":1,\"text\":\"x\"}","x":0,"y":0,"width":1,"height":1,"zIndex":0,"positionLocked":false}],)"
      R"("initialView":{"projectId":"m-1","panX":0,"panY":0,"zoom":1,"activeNodeId":"n","viewMode":"canvas","timelineScope":"all"}})";
  const std::string first = ok("project_canvas_materialize", args);
  EXPECT_EQ(keys(first),
            (std::vector<std::string>{"projectId", "draftJson", "createdAt", "updatedAt"}));
  // Repeating the whole call gives the same bytes, so a client may send it again without an error
  // or a changed time.
  EXPECT_EQ(ok("project_canvas_materialize", args), first);
  // The folder stored lies under the library's own data directory, and the workspacePath from the
  // request is not used.
  const auto folder = c.text("SELECT workspace_path FROM projects WHERE id='m-1'");
  EXPECT_TRUE(folder.starts_with((c.dir() / "data").string())) << folder;
  // The hyphen in m-1 was accepted, while a_b is turned down for its id. The message is text in
  // Chinese and is compared in full.
  EXPECT_EQ(
      rejected(
          "project_canvas_materialize",
          R"({"value":{"projectId":"a_b","name":"","workspacePath":"","workspaceKey":"","kind":"","titleSource":"manual","draftJson":""},"initialThreads":[],"initialNodes":[]})"),
      "无效项目标识");
}

// A save must name the revision it was based on. The test walks from no stored document at
// revision 0 to revision 1 and then tries a stale save.
TEST_F(CanvasRepliesTest, WorkflowReplies) {
  c.add_project("p1");
  c.add_asset("a1");
  // Before the first save the command returns an empty document at revision 0, the number that the
  // first save has to pass.
  EXPECT_EQ(ok("canvas_workflow_get", R"({"projectId":"p1"})"),
            R"({"revision":0,"document":{"nodes":[],"run":null,"schema_version":1}})");
  EXPECT_EQ(
      ok("canvas_workflow_save",
         R"({"projectId":"p1","revision":0,"document":{"schema_version":1,"nodes":[],"z":{"b":1,"a":[2.5]},"run":null}})"),
      "1");
  // Keys are sorted at each depth, so inside z the a now comes before b. The member z is kept
  // although the default document has none.
  EXPECT_EQ(
      ok("canvas_workflow_get", R"({"projectId":"p1"})"),
      R"({"revision":1,"document":{"nodes":[],"run":null,"schema_version":1,"z":{"a":[2.5],"b":1}}})");
  // The stored revision is 1, so a save based on 0 would overwrite a newer document. The message
  // says that another window has changed the workflow.
  EXPECT_EQ(
      rejected("canvas_workflow_save",
               R"({"projectId":"p1","revision":0,"document":{"schema_version":1,"nodes":[]}})"),
      "工作流已被其他窗口修改，请重新打开项目");
  // Revision 5 is wrong as well, but the message is about the document, so the document is checked
  // before the revision.
  EXPECT_EQ(rejected("canvas_workflow_save", R"({"projectId":"p1","revision":5,"document":null})"),
            "工作流数据无效");
  // An unknown project gives the same answer as one without a saved workflow, so this reply does
  // not prove that the project exists.
  EXPECT_EQ(ok("canvas_workflow_get", R"({"projectId":"nobody"})"),
            R"({"revision":0,"document":{"nodes":[],"run":null,"schema_version":1}})");
}

}  // namespace
}  // namespace qv::commands::testing
