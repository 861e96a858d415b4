// One round trip per canvas command family through qv-test-host, the real back end over
// loopback HTTP, as the page's bridge sends them; then the library file is checked with the
// sqlite3 and jq programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "platform/process.h"

namespace qv::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both fields keep these defaults when the output of curl cannot be split, so status 0 means that
// no HTTP reply was read.
struct Answer {
  int status = 0;
  std::string body;
};

using test::run_program;

// Clock readings vary between runs: they are replaced by T so the rest compares byte for byte.
std::string without_times(const std::string& body) {
  // Only digits after the colon match, so a null is left as it stands. archivedAt and hiddenAt are
  // not in the pattern: a clock reading there would show up as a difference.
  static const std::regex times(R"re("(createdAt|updatedAt)":\d+)re");
  // For example {"createdAt":17,"updatedAt":18} becomes {"createdAt":T,"updatedAt":T}. That is no
  // longer JSON, so the result can only be compared as text.
  return std::regex_replace(body, times, "\"$1\":T");
}

// SetUp starts one host process per test on a scratch data directory and learns its address and
// token. invoke() posts to it with curl, ok() adds the check for status 200, and sql() opens the
// same database file from a second process while the host is running.
class CanvasHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so a machine without one of
    // these programs reports a skip and not a failure.
    for (const char* p : {"curl", "sqlite3", "jq"}) {
      if (!test::have_program(p)) GTEST_SKIP() << p << " is not installed";
    }
    fs::create_directories(dir_ / "files");
    // Written before the host starts, so the file is in place whenever the host reads it. The root
    // lies inside the scratch directory, which keeps the test away from real folders.
    test::write_file(dir_ / "data" / "file-workspace.json",
                     json{{"root", (dir_ / "files").string()},
                          {"places", json::array()},
                          {"projects", json::object()}}
                         .dump());
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // port actually in use is known only from the line the host prints.
    host_.emplace(QV_TEST_HOST_BIN, std::vector<std::string>{"--port", "0"},
                  std::map<std::string, std::optional<std::string>>{
                      {"QUORVELLE_APP_DATA_DIR", (dir_ / "data").string()}, {"NO_COLOR", "1"}});
    // Other output may come before the ready line, so the wait looks for its opening characters.
    // No request can be sent earlier, because the address and the token are both in this line.
    auto line =
        host_->wait_for_line([](const std::string& l) { return l.starts_with("{\"url\""); });
    ASSERT_TRUE(line) << host_->output();
    auto ready = json::parse(*line);
    url_ = ready["url"];
    token_ = ready["token"];
  }

  // The body goes to curl on standard input (@-), so its quotes and non-ASCII text need no
  // escaping on a command line, and --data-binary sends it unchanged. "invoke/" is appended
  // directly, so url_ has to end with a slash.
  Answer invoke(const std::string& name, const std::string& body) {
    auto out = run_program("curl",
                           {"-s", "-o", "-", "-w", "\n%{http_code}", "-X", "POST", "--data-binary",
                            "@-", "-H", "Content-Type: application/json", "-H",
                            "Authorization: Bearer " + token_, url_ + "invoke/" + name},
                           body);
    // The -w option adds a newline and the status after the body. Searching from the end keeps
    // newlines inside the body intact: "true\n200" splits into "true" and 200.
    auto cut = out.rfind('\n');
    if (cut == std::string::npos) return {};
    return {std::stoi(out.substr(cut + 1)), out.substr(0, cut)};
  }
  // The reply body of a call that must succeed.
  std::string ok(const std::string& name, const std::string& body) {
    // A wrong status is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. The test therefore goes on, with the error body as the result.
    auto a = invoke(name, body);
    EXPECT_EQ(a.status, 200) << name << " " << body << " -> " << a.body;
    return a.body;
  }
  // The host has the same database open, so the shell waits up to 5000 ms for a lock instead of
  // failing at once. sqlite3 ends each row with a newline, which is why expected values carry
  // "\n".
  std::string sql(const std::string& statement) {
    return run_program(
        "sqlite3", {"-cmd", ".timeout 5000", (dir_ / "data" / "library.db").string(), statement});
  }

  // Members are destroyed in reverse order, so host_ goes before the directory it works in. It is
  // optional because its arguments are only ready in SetUp.
  test::ScratchDir dir_;
  std::optional<test::ChildOutput> host_;
  std::string url_, token_;
};

// The steps build on each other: materialisation makes the canvas and thread t1, the SQL insert
// supplies the assets, and the edge, group, view and lookups then refer to the cards ref and pr.
// Moving a step up can leave it without the rows it names.
TEST_F(CanvasHostTest, EachFamilyRoundTripsAndTheLibraryStaysSound) {
  // Materialisation and the canvas row.
  const std::string canvas = ok(
      "project_canvas_materialize",
      R"({"value":{"projectId":"h-1","name":"Host","workspacePath":"","workspaceKey":"k-h-1","kind":"user","titleSource":"manual","draftJson":"{\"schema_version\":1}"},)"
      R"("initialThreads":[{"id":"t1","projectId":"h-1","title":"T","origin":"direct"}],"initialNodes":[],"initialView":null})");
  // The draft is returned as a string holding JSON, with its quotes escaped, and not as a nested
  // object.
  EXPECT_EQ(
      without_times(canvas),
      R"({"projectId":"h-1","draftJson":"{\"schema_version\":1}","createdAt":T,"updatedAt":T})");
  // The é checks that UTF-8 text survives the way in and out. The ensure call below must return
  // this draft, which also shows that ensure does not reset an existing canvas.
  EXPECT_EQ(ok("project_canvas_update_draft",
               R"({"projectId":"h-1","draftJson":"{\"schema_version\":1,\"k\":\"é\"}"})"),
            "true");
  EXPECT_EQ(ok("project_canvas_touch", R"({"projectId":"h-1"})"), "true");
  EXPECT_EQ(
      without_times(ok("project_canvas_ensure", R"({"projectId":"h-1"})")),
      R"({"projectId":"h-1","draftJson":"{\"schema_version\":1,\"k\":\"é\"}","createdAt":T,"updatedAt":T})");
  // The assets are plain rows added behind the host's back, and no files are created at these
  // paths. a1 is used by the reference card and a2 by the workflow document.
  sql("INSERT INTO assets (id,name,ext,store_path,width,height,created_at) VALUES "
      "('a1','a','png','/x/a1.png',4,3,1),('a2','b','png','/x/a2.png',4,3,1)");

  // Threads.
  EXPECT_EQ(
      without_times(
          ok("project_thread_create",
             R"({"value":{"id":"t2","projectId":"h-1","title":" Two ","origin":"direct"}})")),
      R"({"id":"t2","projectId":"h-1","title":"Two","origin":"direct","archivedAt":null,"createdAt":T,"updatedAt":T})");
  // Cards.
  EXPECT_EQ(
      without_times(ok(
          "project_canvas_node_create",
          R"({"value":{"id":"ref","projectId":"h-1","kind":"asset","assetId":"a1","role":"reference","payloadJson":"{\"schema_version\":1,\"snapshot\":{\"name\":\"a\"}}","x":0,"y":0.5,"width":10,"height":10,"zIndex":1,"positionLocked":false}})")),
      R"({"id":"ref","projectId":"h-1","threadId":null,"kind":"asset","assetId":"a1","role":"reference","payloadJson":"{\"schema_version\":1,\"snapshot\":{\"name\":\"a\"}}","x":0.0,"y":0.5,"width":10.0,"height":10.0,"zIndex":1,"positionLocked":false,"hiddenAt":null,"createdAt":T,"updatedAt":T})");
  // This card sits on thread t1 while ref has no thread. The edge created next joins the two and
  // belongs to t1.
  ok("project_canvas_node_create",
     R"({"value":{"id":"pr","projectId":"h-1","threadId":"t1","kind":"prompt","payloadJson":"{\"schema_version\":1,\"text\":\"x\"}","x":40,"y":0,"width":10,"height":10,"zIndex":2,"positionLocked":false}})");
  // Edges.
  EXPECT_EQ(
      without_times(ok(
          "project_canvas_edge_create",
          R"({"value":{"id":"e1","projectId":"h-1","threadId":"t1","fromNodeId":"ref","toNodeId":"pr","kind":"input","ordinal":0}})")),
      R"({"id":"e1","projectId":"h-1","threadId":"t1","fromNodeId":"ref","toNodeId":"pr","kind":"input","ordinal":0,"createdAt":T})");
  // Groups.
  EXPECT_EQ(
      without_times(ok(
          "project_canvas_group_create",
          R"({"value":{"id":"g","projectId":"h-1","name":"G","role":"base","x":0,"y":0,"width":5,"height":5,"zIndex":0},"nodeIds":["pr"]})")),
      R"({"id":"g","projectId":"h-1","name":"G","role":"base","x":0.0,"y":0.0,"width":5.0,"height":5.0,"zIndex":0,"createdAt":T,"updatedAt":T})");
  // The list replaces the group's earlier content, which was pr alone. Ordinals follow the
  // position in nodeIds, so ref gets 0 and pr gets 1.
  EXPECT_EQ(
      ok("project_canvas_group_set_items", R"({"groupId":"g","nodeIds":["ref","pr"]})"),
      R"([{"projectId":"h-1","groupId":"g","nodeId":"ref","ordinal":0},{"projectId":"h-1","groupId":"g","nodeId":"pr","ordinal":1}])");
  // View.
  const std::string view = ok(
      "project_canvas_view_flush",
      R"({"value":{"projectId":"h-1","panX":1,"panY":2,"zoom":0.01,"sourcePanelWidth":900,"workspaceWidth":400,"activeNodeId":"pr","viewMode":"timeline","timelineScope":"all"}})");
  // The reply carries the values as adjusted: zoom 0.01 is raised to 0.1, and a panel of 900 in a
  // workspace of 400 is cut to 220. workspaceWidth is an input only and does not come back.
  EXPECT_EQ(
      without_times(view),
      R"({"projectId":"h-1","panX":1.0,"panY":2.0,"zoom":0.1,"sourcePanelWidth":220.0,"activeNodeId":"pr","focusedThreadId":null,"viewMode":"timeline","timelineScope":"all","updatedAt":T})");
  // Lookups.
  EXPECT_EQ(ok("project_canvas_for_node", R"({"projectId":"h-1","threadId":"t1","nodeId":"pr"})"),
            R"({"projectId":"h-1","nodeId":"pr","threadId":"t1"})");
  EXPECT_EQ(ok("project_canvas_for_asset", R"({"assetId":"a1"})"),
            R"({"projectId":"h-1","nodeId":"ref","threadId":null})");
  // Thread t2 exists and so does the card, but pr is on t1. The refusal is thus about the mismatch
  // and not about a missing row.
  auto refused =
      invoke("project_canvas_for_node", R"({"projectId":"h-1","threadId":"t2","nodeId":"pr"})");
  EXPECT_EQ(refused.status, 400);
  // Errors are JSON too, so the message arrives as a quoted string.
  EXPECT_EQ(refused.body, R"("project canvas: node pr belongs to another creative thread")");
  // Workflow.
  EXPECT_EQ(
      ok("canvas_workflow_save",
         R"({"projectId":"h-1","revision":0,"document":{ "schema_version":1, "run":null, "nodes":[{"id":"n","kind":"generation","action":"describe","x":1.5,"y":-2,"prompt":"","provider":"","trigger":false,"outputPorts":[],"inputs":{"image":[{"assetId":"a2"},{"assetId":"not-in-library"}]},"outputs":{}}] }})"),
      "1");
  // Saving at revision 0 gave revision 1. The document comes back with sorted keys and without the
  // extra spaces, y stays the integer -2, and the asset id unknown to the library is kept.
  EXPECT_EQ(
      ok("canvas_workflow_get", R"({"projectId":"h-1"})"),
      R"({"revision":1,"document":{"nodes":[{"action":"describe","id":"n","inputs":{"image":[{"assetId":"a2"},{"assetId":"not-in-library"}]},"kind":"generation","outputPorts":[],"outputs":{},"prompt":"","provider":"","trigger":false,"x":1.5,"y":-2}],"run":null,"schema_version":1}})");
  // The snapshot holds it all.
  auto snapshot = json::parse(ok("project_canvas_get", R"({"projectId":"h-1"})"));
  EXPECT_EQ(snapshot["nodes"].size(), 2u);
  EXPECT_EQ(snapshot["edges"].size(), 1u);
  EXPECT_EQ(snapshot["groupItems"].size(), 2u);
  // Comparing the whole view, updatedAt included, shows that nothing has rewritten it since the
  // flush.
  EXPECT_EQ(snapshot["view"], json::parse(view));
  // Removal and deletion.
  EXPECT_EQ(ok("project_canvas_node_remove", R"({"nodeId":"ref"})"), R"("hidden")");
  // The edge can still be deleted here, so hiding the card ref left its edge in place.
  EXPECT_EQ(ok("project_canvas_edge_delete", R"({"edgeId":"e1"})"), "true");
  EXPECT_EQ(ok("project_canvas_group_delete", R"({"groupId":"g"})"), "true");
  EXPECT_EQ(ok("project_thread_archive", R"({"threadId":"t2"})"), "true");

  // The library file after the flows.
  EXPECT_EQ(sql("PRAGMA integrity_check; PRAGMA foreign_key_check;"), "ok\n");
  const std::string stored = sql("SELECT document_json FROM canvas_workflows");
  // With empty input jq would print nothing, and the comparison below would pass without having
  // checked anything.
  ASSERT_FALSE(stored.empty());
  // jq -S -c sorts the keys and drops the spaces. Equal output means the stored text already has
  // that form; both sides end in the newline their program adds.
  EXPECT_EQ(run_program("jq", {"-S", "-c", "."}, stored), stored);
  // A time in seconds has 10 digits today and one in milliseconds has 13, so this catches rows
  // written in the wrong unit.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_assets WHERE length(CAST(created_at AS TEXT)) > 10"),
            "0\n");
  // a1 joined the project through its card and a2 through the workflow inputs. The unknown id left
  // no row, and hiding the card did not take a1 out.
  EXPECT_EQ(sql("SELECT asset_id FROM project_assets ORDER BY asset_id"), "a1\na2\n");
}

// The project flow on real WebP files: create, refresh, add, remove, delete keeping the files,
// delete with the files only the project used; then the library file and the files on disk.
TEST_F(CanvasHostTest, ProjectFlowKeepsTheLibrarySound) {
  const auto folder = dir_ / "pick" / "Walls";
  test::write_photo(folder / "wood.webp", 1600, 900, 11, test::ImageFormat::Webp);
  test::write_photo(folder / "symbolic.webp", 1200, 1200, 12, test::ImageFormat::Webp);

  // Building the body with json escapes whatever characters the scratch path holds.
  const auto created =
      json::parse(ok("create_project", json{{"workspacePath", folder.string()}}.dump()));
  EXPECT_EQ(created["member_count"], 2);
  const std::string walls_id = created["project"]["id"];
  // Written after the project was created, so the refresh must report 1: the two pictures already
  // imported are not counted again.
  test::write_photo(folder / "later.webp", 900, 1600, 13, test::ImageFormat::Webp);
  EXPECT_EQ(ok("refresh_project", json{{"projectId", walls_id}}.dump()), R"({"added_count":1})");

  const std::string blank_id =
      json::parse(ok("create_blank_project", R"({"name":"Other"})"))["project"]["id"];
  const std::string shared =
      sql("SELECT asset_id FROM project_assets WHERE project_id='" + walls_id + "' LIMIT 1");
  // Drops the newline sqlite3 prints after the row, which would otherwise become part of the id.
  const std::string shared_id = shared.substr(0, shared.size() - 1);
  // One body serves both commands, since add and remove take the same two fields.
  const json membership = {{"projectId", blank_id}, {"assetIds", {shared_id}}};
  EXPECT_EQ(ok("add_assets_to_project", membership.dump()), "1");
  EXPECT_EQ(ok("remove_assets_from_project", membership.dump()), "1");
  // Added a second time so that the asset belongs to both projects when one of them is deleted
  // below.
  EXPECT_EQ(ok("add_assets_to_project", membership.dump()), "1");

  const auto kept =
      json::parse(ok("delete_project", json{{"projectId", blank_id}, {"mode", "keep"}}.dump()));
  // The shared asset is still a member of the first project, and "keep" must remove no asset.
  EXPECT_EQ(kept["deleted_assets"], 0);
  // An empty list is accepted and counts 0; it is not an error.
  EXPECT_EQ(ok("add_assets_to_project",
               json{{"projectId", walls_id}, {"assetIds", json::array()}}.dump()),
            "0");
  const std::string stored = sql("SELECT store_path FROM assets ORDER BY id");
  // One newline per row, so this counts the assets: the two first pictures and the later one.
  // Sharing an asset between projects made no second row.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), 3) << stored;
  EXPECT_TRUE(fs::exists(stored.substr(0, stored.find('\n'))));
  const auto impact =
      json::parse(ok("project_delete_impact", json{{"projectId", walls_id}}.dump()));
  // The other project is gone by now, so the asset once shared counts as exclusive too.
  EXPECT_EQ(impact["physical"]["exclusive_asset_count"], 3);
  // The confirmation has to come from the impact reply just read, which ties the deletion to what
  // that reply listed.
  const auto gone =
      json::parse(ok("delete_project", json{{"projectId", walls_id},
                                            {"mode", "delete_exclusive"},
                                            {"confirmation", impact["physical"]["confirmation"]}}
                                           .dump()));
  EXPECT_EQ(gone["deleted_assets"], 3);

  EXPECT_EQ(sql("PRAGMA integrity_check; PRAGMA foreign_key_check;"), "ok\n");
  // Counts cannot be negative, so a sum of 0 means each of the five tables is empty.
  EXPECT_EQ(sql("SELECT (SELECT COUNT(*) FROM projects) + (SELECT COUNT(*) FROM assets) + "
                "(SELECT COUNT(*) FROM project_assets) + (SELECT COUNT(*) FROM canvas_nodes) + "
                "(SELECT COUNT(*) FROM project_canvases)"),
            "0\n");
  // The paths were read before the deletion, because afterwards no row is left to name them.
  std::istringstream lines(stored);
  for (std::string line; std::getline(lines, line);) EXPECT_FALSE(fs::exists(line)) << line;
  // The user's own folder is never touched.
  EXPECT_TRUE(fs::exists(folder / "wood.webp"));
  // One source file from the first import and one from the refresh are checked.
  EXPECT_TRUE(fs::exists(folder / "later.webp"));
}

}  // namespace
}  // namespace qv::commands::testing
