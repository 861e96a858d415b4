// Materialising a page-only project: folder first, checks before any write, one transaction,
// and a repeat that changes nothing but the view.
#include "core/canvas/materialize.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "canvas_test_values.h"
#include "common/test_library.h"
#include "core/file_workspace/state.h"

namespace qv::core::canvas {
namespace {

namespace fs = std::filesystem;
namespace fw = file_workspace;

using test_values::kNow;

// Turns a project that so far lives in the page into stored rows and a folder, and checks what a
// first call, a repeat and a refused call leave behind. Each test starts from the same valid input
// and changes a few fields, then passes it with the library and the workspace state to
// materialize_project_canvas. The rows and the folder path are read back from the database. Stable
// ids let a repeat be recognised, so a test that needs a second project has to avoid the thread
// and node ids already used.
class MaterializeTest : public ::testing::Test {
 protected:
  // The library member is already built when this body runs, so its directory can be used. The
  // folder root, the state file and the default path all lie inside that directory.
  MaterializeTest() {
    fs::create_directories(root());
    fw::FileWorkspaceConfig config;
    config.root = root();
    workspace = std::make_unique<fw::FileWorkspaceState>(c.dir() / "file-workspace.json",
                                                         c.dir() / "default", config);
  }
  fs::path root() const { return c.dir() / "data"; }

  // The project id is carried into the key, thread, node and view, so inputs for two projects
  // differ there. The ids t1 and n1 stay the same, which is what makes them clash between
  // projects.
  static CanvasMaterialization input(std::string id = "proj-1") {
    CanvasMaterialization m;
    // Filled by position: id, name, folder path, key, kind, title source and draft. The name has
    // spaces to show trimming, and the path "ignored" must not reach the database.
    m.value = {id,
               "  My Project ",
               "ignored",
               "key-" + id,
               "user",
               TitleSource::kFirstPrompt,
               R"({"schema_version":1,"draft":true})"};
    m.threads = {{"t1", id, " First ", ThreadOrigin::kDirect}};
    NewCanvasNode n;
    n.id = "n1";
    n.project_id = id;
    n.thread_id = "t1";
    n.kind = CanvasNodeKind::kPrompt;
    n.payload_json = R"({"schema_version":1,"text":"hello"})";
    n.width = 100;
    n.height = 80;
    m.nodes = {n};
    CanvasViewInput v;
    v.project_id = id;
    // Above the highest zoom that is kept, so the stored value shows the limit being applied.
    v.zoom = 5;
    // Points at a card sent in the same call, so the view relies on that card being part of the
    // same step.
    v.active_node_id = "n1";
    m.view = v;
    return m;
  }
  Result<ProjectCanvas> run(const CanvasMaterialization& m, std::int64_t now = kNow) {
    return materialize_project_canvas(c.db(), *workspace, m, now);
  }
  std::string error_of(const CanvasMaterialization& m) {
    auto r = run(m);
    return r ? std::string("ok") : format_app_error(r.error());
  }

  test::TestLibrary c;
  // Declared after the library, so it is destroyed first, while the library and its directory
  // still exist.
  std::unique_ptr<fw::FileWorkspaceState> workspace;
};

TEST_F(MaterializeTest, CreatesEverythingInOneStepWithTheRecordedFolder) {
  auto canvas = run(input()).value();
  EXPECT_EQ(canvas.draft_json, R"({"schema_version":1,"draft":true})");
  EXPECT_EQ(canvas.created_at, kNow);
  EXPECT_EQ(canvas.updated_at, kNow);
  const std::string folder = c.text("SELECT workspace_path FROM projects WHERE id='proj-1'");
  EXPECT_NE(folder, "ignored");
  EXPECT_TRUE(fs::is_directory(folder));
  // The project folder lies two levels below the root, so one folder stands between them.
  EXPECT_EQ(fs::path(folder).parent_path().parent_path(), root());
  EXPECT_EQ(c.text("SELECT name||'|'||title_source||'|'||kind||'|'||workspace_key FROM projects"),
            "My Project|first_prompt|user|key-proj-1");
  EXPECT_EQ(c.text("SELECT title FROM creative_threads WHERE id='t1'"), "First");
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_nodes WHERE project_id='proj-1'"), 1);
  // The zoom of 5 was brought down to 2.4.
  EXPECT_EQ(c.text("SELECT zoom||'|'||active_node_id FROM canvas_views"), "2.4|n1");
}

// Sends the same ids again ten seconds later with a changed draft, kind and zoom. Of these, only
// the zoom may reach the database.
TEST_F(MaterializeTest, ARepeatKeepsEverythingButTheView) {
  ASSERT_EQ(error_of(input()), "ok");
  auto again = input();
  // The stored name was trimmed, so this spelling without the spaces counts as the same name.
  again.value.name = "My Project";
  // A different draft or kind is neither refused nor saved: the first values stay. A different
  // name is refused, as a later test shows.
  again.value.draft_json = R"({"schema_version":1})";
  again.value.kind = "other kind";
  again.view->zoom = 1;
  auto canvas = run(again, kNow + 10).value();
  EXPECT_EQ(canvas.draft_json, R"({"schema_version":1,"draft":true})");
  EXPECT_EQ(canvas.created_at, kNow);
  // Nothing but the view was written, so the canvas, project, thread and card all keep the first
  // time, even though the call ran at kNow + 10.
  EXPECT_EQ(canvas.updated_at, kNow);
  EXPECT_EQ(c.count("SELECT updated_at FROM projects"), kNow);
  EXPECT_EQ(c.text("SELECT kind FROM projects"), "user");
  EXPECT_EQ(c.count("SELECT updated_at FROM creative_threads"), kNow);
  EXPECT_EQ(c.count("SELECT updated_at FROM canvas_nodes"), kNow);
  // The zoom column holds a real number, which SQLite turns into the text "1.0" when joining
  // strings.
  EXPECT_EQ(c.text("SELECT zoom||'|'||updated_at FROM canvas_views"),
            "1.0|" + std::to_string(kNow + 10));

  // An archived thread still counts as the same thread.
  c.exec("UPDATE creative_threads SET archived_at=5");
  EXPECT_EQ(error_of(again), "ok");
}

TEST_F(MaterializeTest, RefusalsInCheckOrderWriteNothing) {
  auto with = [](auto change) {
    auto m = input();
    change(m);
    return m;
  };
  // Some rows break two rules to pin the order. The project's own fields come first, then whether
  // nodes, threads and view belong to the project, and then the content of each of them.
  struct Case {
    std::string name;
    CanvasMaterialization m;
    std::string error;
  } cases[] = {
      {"colon in the id", with([](auto& m) {
         // The blank name is there to show that the id is checked before it.
         m.value.project_id = "a:b";
         m.value.name = " ";
       }),
       "无效项目标识"},
      {"underscore in the id", with([](auto& m) { m.value.project_id = "a_b"; }), "无效项目标识"},
      {"blank name", with([](auto& m) { m.value.name = " "; }),
       "project canvas: project name must not be empty"},
      {"blank key", with([](auto& m) { m.value.workspace_key = ""; }),
       "project canvas: workspace key must not be empty"},
      {"blank kind", with([](auto& m) { m.value.kind = "\t"; }),
       "project canvas: project kind must not be empty"},
      {"bad draft", with([](auto& m) { m.value.draft_json = R"({"schema_version":1.0})"; }),
       "project canvas: draft_json must use schema_version 1"},
      {"node of another project before a blank thread title", with([](auto& m) {
         m.nodes[0].project_id = "x";
         m.threads[0].title = " ";
       }),
       "project canvas: initial node belongs to another project"},
      {"node before thread", with([](auto& m) {
         // Node and thread are both foreign, and the node is the one reported, so nodes are
         // compared with the project before threads.
         m.nodes[0].project_id = "x";
         m.threads[0].project_id = "x";
       }),
       "project canvas: initial node belongs to another project"},
      {"thread of another project", with([](auto& m) { m.threads[0].project_id = "x"; }),
       "project canvas: initial thread belongs to another project"},
      {"view of another project", with([](auto& m) { m.view->project_id = "x"; }),
       "project canvas: initial view belongs to another project"},
      {"blank thread title", with([](auto& m) { m.threads[0].title = " "; }),
       "project canvas: thread title must not be empty"},
      {"bad node", with([](auto& m) { m.nodes[0].width = 0; }),
       "project canvas: geometry width and height must be positive"},
      {"node in a thread nobody sent", with([](auto& m) { m.threads.clear(); }),
       "db: FOREIGN KEY constraint failed"},
      {"bad view", with([](auto& m) { m.view->source_panel_width = -1.0; }),
       "project canvas: invalid source panel/workspace width"},
  };
  // The rows share one library and one project id. A row left behind by one case could change the
  // answer to the next, so each refusal has to leave the tables clean.
  for (const auto& k : cases) EXPECT_EQ(error_of(k.m), k.error) << k.name;
  // Covers the foreign key case too, where the database itself refuses the card: the project sent
  // with it must not remain.
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM creative_threads"), 0);
}

TEST_F(MaterializeTest, StoredContentThatDiffersIsRefused) {
  ASSERT_EQ(error_of(input()), "ok");
  // For a project that exists, the name has to match the stored one, unlike the draft and the
  // kind.
  auto renamed = input();
  renamed.value.name = "Another";
  EXPECT_EQ(error_of(renamed), "project canvas: project proj-1 already exists with another title");

  auto retitled = input();
  retitled.threads[0].title = "Second";
  EXPECT_EQ(error_of(retitled),
            "project canvas: stable thread id t1 replayed with different content");

  // A thread id that another project already holds.
  auto other = input("proj-2");
  // Removes the card and the view, so the thread id t1, held by proj-1, is the one thing left to
  // refuse.
  other.nodes.clear();
  other.view.reset();
  EXPECT_EQ(error_of(other), "project canvas: stable thread id t1 replayed with different content");
  // The refusal concerns a thread, but the new project must be gone as well, because all the rows
  // belong to one transaction.
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM projects WHERE id='proj-2'"), 0);

  auto key_taken = input("proj-3");
  // Takes the key that proj-1 already holds. With threads, cards and view removed, the key is the
  // only clash left, and it comes back as a database error instead of a canvas message.
  key_taken.value.workspace_key = "key-proj-1";
  key_taken.threads.clear();
  key_taken.nodes.clear();
  key_taken.view.reset();
  EXPECT_EQ(error_of(key_taken), "db: Query returned no rows");
}

}  // namespace
}  // namespace qv::core::canvas
