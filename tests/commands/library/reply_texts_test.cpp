// The exact reply texts of the read commands, over one small library whose rows are all fixed:
// member order, null against absent, and integer against float are what the pages parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;

class ReplyTextsTest : public LibraryCommandsTest {
 protected:
  // Rows go in by direct SQL with set ids and times, since ids and stamps made by the commands
  // would differ on each run and no exact text could be written down.
  ReplyTextsTest() {
    exec(
        "INSERT INTO folders (id, name, parent_id, kind, smart_query, created_at) VALUES "
        "('F1', 'Inbox', NULL, 'folder', NULL, 1), ('F2', 'Sub', 'F1', 'folder', NULL, 1), "
        "('S1', 'Smart', NULL, 'smart', 'ext:png', 1), ('C1', 'Coll', NULL, 'collection', NULL, "
        "1)");
    // A and B share session S and C has none, which is what the list and group cases below turn
    // on. The times 30, 20 and 10 make A the newest.
    add_asset({.id = "A", .created_at = 30, .session = "S", .folder_id = "F1"});
    add_asset({.id = "B", .created_at = 20, .name = "视频", .session = "S", .ext = "mp4"});
    add_asset({.id = "C", .created_at = 10, .source = std::nullopt, .ext = std::nullopt});
    // Insert order is chosen to differ from other possible orders: P2 is linked before P1 although
    // P1 has the smaller id and the earlier time, and preset "b" goes in before "a". A reply
    // sorted by the wrong key therefore shows up as a different text.
    exec(
        "UPDATE assets SET duration = 9e999 WHERE id = 'A';"  // infinite: written as null
        "UPDATE assets SET duration = 2.5, rating = 4 WHERE id = 'B';"
        "UPDATE assets SET duration = 3 WHERE id = 'C';"
        "INSERT INTO asset_collections (asset_id, folder_id, created_at) VALUES ('A', 'C1', 1);"
        "INSERT INTO prompts (id, title, body, kind, source_model, created_at, updated_at) VALUES "
        "('P1', NULL, 'one', NULL, NULL, 5, 6), ('P2', 'T', 'two \"q\"', 'desc', 'm', 7, NULL);"
        "INSERT INTO asset_prompts (asset_id, prompt_id, role) VALUES ('A', 'P2', 'main'), "
        "('A', 'P1', 'ref');"
        "INSERT INTO presets (id, name, body, created_at, updated_at) VALUES "
        "('R1', 'b', 'lower', 1, 2), ('R2', 'a', '', NULL, 3);");
  }
  // Returns the reply unparsed, since parsing would lose member order. A failed call is reported
  // with its text, but the test goes on to the next case.
  std::string text(const std::string& name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << " -> " << r.text;
    return r.text;
  }
};

TEST_F(ReplyTextsTest, ReadCommandsAnswerTheirExactTexts) {
  // One call and the complete reply expected from it.
  struct Case {
    const char* command;
    json args;
    std::string text;
  };
  const std::string a =
      R"({"id":"A","name":"picture","ext":"png","origin_path":null,"store_path":"/lib/images/A.png",)"
      R"("thumb_path":null,"size":1234,"width":64,"height":48,"duration":null,"phash":null,)"
      R"("colors":null,"rating":0,"source":"imported","source_url":null,"folder_id":"F1",)"
      R"("created_at":30,"file_mtime":null,"generation_session_id":"S","reference_count":0,)"
      R"("library_hidden":false})";
  const std::string b =
      R"({"id":"B","name":"视频","ext":"mp4","origin_path":null,"store_path":"/lib/images/B.png",)"
      R"("thumb_path":null,"size":1234,"width":64,"height":48,"duration":2.5,"phash":null,)"
      R"("colors":null,"rating":4,"source":"imported","source_url":null,"folder_id":null,)"
      R"("created_at":20,"file_mtime":null,"generation_session_id":"S","reference_count":0,)"
      R"("library_hidden":false})";
  // The duration was stored as the integer 3 but is written 3.0, while integer members such as
  // size carry no fraction. The missing ext and source appear as null instead of being left out.
  const std::string c =
      R"({"id":"C","name":"picture","ext":null,"origin_path":null,"store_path":"/lib/images/C.png",)"
      R"("thumb_path":null,"size":1234,"width":64,"height":48,"duration":3.0,"phash":null,)"
      R"("colors":null,"rating":0,"source":null,"source_url":null,"folder_id":null,)"
      R"("created_at":10,"file_mtime":null,"generation_session_id":null,"reference_count":0,)"
      R"("library_hidden":false})";
  // Shared by three cases: a collection has the same form among the folders, in the collection
  // list and in the list for one asset.
  const std::string coll =
      R"({"id":"C1","name":"Coll","parent_id":null,"kind":"collection","smart_query":null})";
  // Folders come sorted by name, with a root entry that the constructor didn't insert. list_assets
  // leaves out B, which shares a session with the newer A, yet count_assets still gives 3. Asking
  // for C, B, C, X returns C and B: request order, repeats once, unknown ids dropped. Groups are
  // keyed by the requested asset, and each holds its whole session, newest first, so A and B carry
  // the same list; C has no session and gets no key, which leaves {} when it is asked for alone.
  const std::vector<Case> cases = {
      {"list_folders", json::object(),
       "[" + coll +
           R"(,{"id":"F1","name":"Inbox","parent_id":null,"kind":"folder","smart_query":null},)"
           R"({"id":"S1","name":"Smart","parent_id":null,"kind":"smart","smart_query":"ext:png"},)"
           R"({"id":"F2","name":"Sub","parent_id":"F1","kind":"folder","smart_query":null},)"
           R"({"id":"root","name":"全部","parent_id":null,"kind":"folder","smart_query":null}])"},
      {"list_collections", json::object(), "[" + coll + "]"},
      {"list_asset_collections", {{"assetId", "A"}}, "[" + coll + "]"},
      {"list_prompts_by_asset",
       {{"assetId", "A"}},
       R"([{"id":"P2","title":"T","body":"two \"q\"","kind":"desc","source_model":"m",)"
       R"("created_at":7,"updated_at":null,"role":"main"},{"id":"P1","title":null,"body":"one",)"
       R"("kind":null,"source_model":null,"created_at":5,"updated_at":6,"role":"ref"}])"},
      {"list_presets", json::object(),
       R"([{"id":"R2","name":"a","body":"","created_at":null,"updated_at":3},)"
       R"({"id":"R1","name":"b","body":"lower","created_at":1,"updated_at":2}])"},
      {"list_assets", json::object(), "[" + a + "," + c + "]"},
      {"get_assets_by_ids", {{"assetIds", {"C", "B", "C", "X"}}}, "[" + c + "," + b + "]"},
      {"list_generation_groups",
       {{"assetIds", {"B", "C", "A"}}},
       R"({"A":[)" + a + "," + b + R"(],"B":[)" + a + "," + b + "]}"},
      {"list_generation_groups", {{"assetIds", {"C"}}}, "{}"},
      {"count_assets", json::object(), "3"},
  };
  // Inside the loop c is the case and hides the asset text c used in the table. The command name
  // in the message tells which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.command, c.args), c.text) << c.command;
  }
}

}  // namespace
}  // namespace qv::commands::testing
