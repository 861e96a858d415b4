/*
 * Exercises saving and listing of replication cases, and the preferences file kept beside them, on
 * real files in a scratch directory. Records get in by two doors: put() writes them straight to
 * the store, odd values included, while save() goes through the checks under test. list() then
 * reads the folder back and shows how loose records are gathered into cases. The clock is set by
 * hand, so timestamps can be compared exactly, and many refusals are pinned by their full message,
 * so rewording one breaks a test.
 */
#include "core/replication/cases.h"

#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "core/replication/preferences.h"
#include "support/clock.h"
#include "support/digest.h"
#include "support/file_env.h"

namespace qv::core::replication {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CasesTest : public ::testing::Test {
 protected:
  CasesTest() { fs::create_directories(store_.root); }
  // Fills in an id and project "p" where the test gave none, then skips the validation of
  // save_replication_case, which is how mistyped members and records of project "q" get planted.
  // The returned id lets later records link to this one. A failed write marks the test failed but
  // does not stop it.
  std::string put(json r) {
    if (!r.contains("id")) r["id"] = new_replication_record_id();
    if (!r.contains("projectId")) r["projectId"] = "p";
    EXPECT_TRUE(write_record_atomically(store_, r));
    return r["id"];
  }
  Result<json> save(json data) { return save_replication_case(store_, "p", data); }
  // On failure this gives a null json, whose size is 0, so the size assertions in the callers stop
  // the test before they index into it.
  json list() {
    auto r = list_replication_cases(store_.root, *store_.shared, "p");
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : json();
  }
  // Success maps to an empty string, so comparing with an expected message also fails when a save
  // was wrongly accepted.
  static std::string error_of(const Result<json>& r) { return r ? "" : r.error().text(); }

  test::ScratchDir dir_;
  SettableClock clock_{1'700'000'000};
  // Must stay below dir_ and clock_: its path is built from the first and it holds the address of
  // the second, and members are constructed in declaration order and destroyed in reverse.
  RecordStore store_{dir_ / "video-replication", std::make_shared<ReplicationShared>(), &clock_,
                     &files::real_file_env()};
};

// The second save uses the same id and so merges: the title it leaves out stays, the createdAt it
// sends is ignored, and a member the case does not know is dropped.
TEST_F(CasesTest, SaveCreatesThenMergesAndKeepsItsCreationTime) {
  const std::string id = new_replication_record_id();
  auto made = save(json{{"id", id}, {"title", ""}, {"step", 1}});
  ASSERT_TRUE(made) << error_of(made);
  EXPECT_EQ((*made)["createdAt"], "2023-11-14T22:13:20+00:00");
  // 100 seconds on from 22:13:20 gives the 22:15:00 expected in updatedAt, while createdAt must
  // stay at the first time.
  clock_.set_unix_seconds(1'700'000'100);
  auto again = save(json{{"id", id}, {"createdAt", "1999"}, {"persona", "人设"}, {"extra", 1}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["createdAt"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ((*again)["updatedAt"], "2023-11-14T22:15:00+00:00");
  EXPECT_EQ((*again)["title"], "");
  EXPECT_EQ((*again)["persona"], "人设");
  EXPECT_FALSE(again->contains("extra"));
}

TEST_F(CasesTest, SaveRefusals) {
  const std::string id = new_replication_record_id();
  // 100 characters of three UTF-8 bytes each, 300 bytes in all. Its acceptance, next to the
  // refusal of 101 plain letters, shows that the title limit counts characters and not bytes.
  const std::string hundred = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "题";
    return s;
  }();
  // Also stores the case, so the rows below that reuse this id are refused as changes to an
  // existing case. Step 4 passes and step 0 does not.
  EXPECT_TRUE(save(json{{"id", id}, {"title", hundred}, {"step", 4}}));
  const std::string ref = put({{"kind", "reference"}});
  const std::string job = put({{"operation", "analyze"}});
  // The step has to be a JSON integer: 2.0 is refused although it is whole, as is the text "2".
  // The job is a stored record, yet it serves neither as a reference, since its kind is not
  // "reference", nor as a case to save into.
  const std::pair<json, std::string> cases[] = {
      {json{{"id", "X"}}, "无效的复刻记录编号"},
      {json{{"id", id}, {"title", std::string(101, 'x')}}, "title 格式或长度无效"},
      {json{{"id", id}, {"rules", 5}}, "rules 格式或长度无效"},
      {json{{"id", id}, {"step", 0}}, "任务步骤无效"},
      {json{{"id", id}, {"step", 2.0}}, "任务步骤无效"},
      {json{{"id", id}, {"step", "2"}}, "任务步骤无效"},
      {json{{"id", id}, {"step", 2.5}}, "任务步骤无效"},
      {json{{"id", id}, {"sourceMethod", "web"}}, "获取途径无效"},
      {json{{"id", id}, {"referenceId", job}}, "参考视频无效"},
      {json{{"id", id}, {"referenceId", 7}}, "参考视频无效"},
      {json{{"id", id}, {"frameReference", {{"assetId", " "}, {"name", "n"}, {"time", 1}}}},
       "assetId 需为 1–100 字"},
      {json{{"id", id}, {"frameReference", {{"assetId", "a"}, {"name", "n"}, {"time", -1}}}},
       "截帧时间无效"},
      {json{{"id", job}}, "不是复刻任务"}};
  for (const auto& [data, text] : cases) EXPECT_EQ(error_of(save(data)), text) << data.dump();

  ASSERT_TRUE(
      save(json{{"id", id},
                {"referenceId", ref},
                {"frameReference", {{"assetId", "a"}, {"name", "n"}, {"time", 120}, {"x", 1}}}}));
  // Once bound, the same reference may be sent again, but neither null nor another valid reference
  // may replace it.
  EXPECT_TRUE(save(json{{"id", id}, {"referenceId", ref}}));
  EXPECT_EQ(error_of(save(json{{"id", id}, {"referenceId", nullptr}})),
            "一个复刻任务只绑定一个视频，请新建任务");
  EXPECT_EQ(error_of(save(json{{"id", id}, {"referenceId", put({{"kind", "reference"}})}})),
            "一个复刻任务只绑定一个视频，请新建任务");
  // Read from disk after the saves above: the unknown "x" is gone, and a later save without a
  // frameReference has kept the stored one.
  const json stored = *read_replication_record(store_.root, id);
  EXPECT_EQ(stored["frameReference"], (json{{"assetId", "a"}, {"name", "n"}, {"time", 120}}));
  EXPECT_EQ(error_of(save_replication_case(store_, "q", json{{"id", id}})), "记录不属于当前项目");
}

// Nine records collapse into three cases, newest first by the case's own date: the orphan job (8
// January), the stored case (3 January) and the lone reference (1 January).
TEST_F(CasesTest, ListGathersRecordsIntoStoredAndMadeUpCases) {
  // A reference imported for no case: a made-up case with a stable id.
  const std::string lone = put({{"kind", "reference"},
                                {"createdAt", "2024-01-01T00:00:00+00:00"},
                                {"path", "/v/lone.mp4"},
                                {"hash", "h"}});
  // A stored case with its reference, two analyses (the newer wins) and a rewrite that only
  // names its analysis.
  const std::string ref = put(
      {{"kind", "reference"}, {"createdAt", "2024-01-02T00:00:00+00:00"}, {"path", "/v/ref.mp4"}});
  const std::string case_id = put({{"kind", "case"},
                                   {"referenceId", ref},
                                   {"title", "我的"},
                                   {"createdAt", "2024-01-03T00:00:00+00:00"},
                                   {"shareText", ""}});
  const std::string older = put({{"operation", "analyze"},
                                 {"referenceId", ref},
                                 {"state", "analyzed"},
                                 {"createdAt", "2024-01-04T00:00:00+00:00"}});
  // Links to the reference through a nested object instead of referenceId; both forms must lead to
  // the same case.
  const std::string newer = put({{"operation", "analyze"},
                                 {"reference", {{"id", ref}}},
                                 {"state", "queued"},
                                 {"createdAt", "2024-01-05T00:00:00+00:00"}});
  // Names the older analysis, which the case does not show. The rewrite must still arrive there by
  // way of that analysis and its reference.
  const std::string rewrite = put({{"operation", "rewrite"},
                                   {"sourceAnalysisId", older},
                                   {"createdAt", "2024-01-06T00:00:00+00:00"}});
  put({{"kind", "douyin"},
       {"caseId", case_id},
       {"shareText", "分享文案"},
       {"createdAt", "2024-01-07T00:00:00+00:00"}});
  // A job of a case that was never stored; a record of another project.
  const std::string orphan_case = std::string(32, 'e');
  put({{"operation", "analyze"},
       {"caseId", orphan_case},
       {"createdAt", "2024-01-08T00:00:00+00:00"}});
  // Its date "2025" would sort first as text, so a missing project filter would show up at once.
  put({{"kind", "case"}, {"projectId", "q"}, {"createdAt", "2025"}});
  // The preferences file shares the root with the records, and a folder may hold no record; the
  // listing must pass over both.
  test::write_file(store_.root / "preferences.json", "{}");
  fs::create_directories(store_.root / "not-a-record");

  const json items = list();
  ASSERT_EQ(items.size(), 3u) << items.dump(2);
  // A made-up case takes the id its job names when there is one; the hashed id below is for
  // records that name no case.
  EXPECT_EQ(items[0]["id"], orphan_case);
  EXPECT_EQ(items[0]["title"], "视频复刻");
  EXPECT_EQ(items[1]["id"], case_id);
  EXPECT_EQ(items[1]["analysisJob"]["id"], newer);
  // Stored as "queued", but nothing is running it in this test, so the listing reports it as
  // interrupted.
  EXPECT_EQ(items[1]["analysisJob"]["state"], "interrupted");
  EXPECT_EQ(items[1]["rewriteJob"]["id"], rewrite);
  // The case's own shareText is empty, so the text of its douyin record fills in.
  EXPECT_EQ(items[1]["shareText"], "分享文案");
  // The file path moves up to the case as mediaPath and is taken out of the nested reference.
  EXPECT_EQ(items[1]["mediaPath"], "/v/ref.mp4");
  EXPECT_FALSE(items[1]["reference"].contains("path"));
  // The id is the first 32 of the 64 hex digits of a hash over the project and record id. It
  // depends on nothing else, so repeated listings give the same case the same id.
  const std::string synthetic = digest::sha256_hex("replication-case:p:" + lone).substr(0, 32);
  EXPECT_EQ(items[2]["id"], synthetic);
  EXPECT_EQ(items[2]["step"], 1);
  EXPECT_EQ(items[2]["sourceMethod"], "douyin");
  EXPECT_EQ(items[2]["referenceId"], lone);
  EXPECT_EQ(items[2]["mediaPath"], "/v/lone.mp4");
  EXPECT_EQ(list(), items);

  test::ScratchDir empty;
  EXPECT_EQ(*list_replication_cases(empty.path(), *store_.shared, "p"), json::array());
}

// A missing file reads as an empty product list, and so does a folder of that name; a file with
// broken JSON is an error instead.
TEST_F(CasesTest, Preferences) {
  EXPECT_EQ(*read_replication_preferences(store_.root), (json{{"products", json::array()}}));
  fs::create_directories(store_.root / "preferences.json");
  EXPECT_EQ(*read_replication_preferences(store_.root), (json{{"products", json::array()}}));
  fs::remove(store_.root / "preferences.json");

  auto products = [](int n) {
    json a = json::array();
    for (int i = 0; i < n; ++i)
      a.push_back({{"id", std::to_string(i)}, {"name", "n"}, {"description", "d"}});
    return a;
  };
  // 200 products is the largest list accepted. Unlike a case, preferences keep members they do not
  // know, here "extra".
  const json good = {{"persona", "p"}, {"rules", "r"}, {"products", products(200)}, {"extra", {1}}};
  ASSERT_TRUE(save_replication_preferences(store_, good));
  EXPECT_EQ(*read_replication_preferences(store_.root), good);
  const std::string before = test::read_file(store_.root / "preferences.json");
  // Pins the stored form: compact, with keys in sorted order, so "extra" comes before "persona".
  EXPECT_TRUE(before.starts_with("{\"extra\":[1],\"persona\":"));
  // Products must be present, even if empty. An entry that is plain text instead of an object is
  // reported through its missing id, with the same message as a numeric id.
  const std::pair<json, std::string> cases[] = {
      {json{{"persona", ""}, {"rules", "r"}, {"products", json::array()}},
       "persona 需为 1–8000 字"},
      {json{{"persona", "p"}, {"rules", "r"}}, "产品资料格式无效"},
      {json{{"persona", "p"}, {"rules", "r"}, {"products", products(201)}},
       "最多保存 200 项产品资料"},
      {json{{"persona", "p"}, {"rules", "r"}, {"products", {{{"id", 1}}}}}, "id 需为 1–100 字"},
      {json{{"persona", "p"}, {"rules", "r"}, {"products", {"text"}}}, "id 需为 1–100 字"},
      {json{{"persona", "p"},
            {"rules", "r"},
            {"products", {{{"id", "1"}, {"name", std::string(101, 'x')}, {"description", "d"}}}}},
       "name 需为 1–100 字"}};
  for (const auto& [data, text] : cases) {
    auto r = save_replication_preferences(store_, data);
    EXPECT_EQ(r ? "" : r.error().text(), text);
  }
  // Compares the raw bytes, so a refused save may not even rewrite the file with equal content.
  EXPECT_EQ(test::read_file(store_.root / "preferences.json"), before);
  test::write_file(store_.root / "preferences.json", "{bad");
  auto bad = read_replication_preferences(store_.root);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("json: "));
}

TEST_F(CasesTest, PreferencesProductsMustBeAList) {
  for (const json& products : {json::object(), json("x"), json(nullptr), json(3)}) {
    auto r = save_replication_preferences(
        store_, json{{"persona", "p"}, {"rules", "r"}, {"products", products}});
    EXPECT_EQ(r ? "" : r.error().text(), "产品资料格式无效") << products.dump();
  }
  EXPECT_FALSE(save_replication_preferences(store_, json::array({"persona"})));
  // Nothing was saved before in this test, so a refused first save must not leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(store_.root / "preferences.json"));
}

// The case list reads records of any version: a member of another type counts as missing, and
// such a record still lands in a case.
TEST_F(CasesTest, ListTakesMistypedMembersAsMissing) {
  const std::string ref = put({{"kind", "reference"},
                               {"createdAt", "2024-01-01T00:00:00+00:00"},
                               {"path", "/v/ref.mp4"},
                               {"hash", 5}});
  const std::string stored_case = put({{"kind", "case"},
                                       {"referenceId", ref},
                                       {"title", 7},
                                       {"createdAt", "2024-01-02T00:00:00+00:00"}});
  // Linked through its analysis' reference object; a numeric caseId is no case.
  const std::string analysis = put({{"operation", "analyze"},
                                    {"reference", {{"id", ref}}},
                                    {"caseId", 12},
                                    {"state", "analyzed"},
                                    {"createdAt", "2024-01-03T00:00:00+00:00"}});
  // The numeric referenceId is passed over, and the link is found through the analysis, then its
  // reference, then the case.
  const std::string rewrite = put({{"operation", "rewrite"},
                                   {"sourceAnalysisId", analysis},
                                   {"referenceId", 9},
                                   {"createdAt", "2024-01-04T00:00:00+00:00"}});
  // No usable link: a made-up case of its own, with its title only when it is a text.
  const std::string lone = put({{"operation", json::array({"analyze"})},
                                {"kind", 3},
                                {"reference", "x"},
                                {"sourceAnalysisId", 4},
                                {"title", json::array({"t"})},
                                {"createdAt", 2}});
  const std::string named = put({{"kind", "douyin"},
                                 {"caseId", json::object()},
                                 {"shareText", 8},
                                 {"title", "抖音"},
                                 {"createdAt", "2024-01-05T00:00:00+00:00"}});
  const json items = list();
  ASSERT_EQ(items.size(), 3u) << items.dump(2);
  EXPECT_EQ(items[0]["id"], digest::sha256_hex("replication-case:p:" + named).substr(0, 32));
  EXPECT_EQ(items[0]["title"], "抖音");
  EXPECT_EQ(items[0]["acquisition"]["id"], named);
  EXPECT_EQ(items[0]["shareText"], 8);
  EXPECT_EQ(items[1]["id"], stored_case);
  // A stored case hands back its odd title as it is; the default title is used for made-up cases,
  // as for the last item here.
  EXPECT_EQ(items[1]["title"], 7);
  EXPECT_EQ(items[1]["analysisJob"]["id"], analysis);
  EXPECT_EQ(items[1]["rewriteJob"]["id"], rewrite);
  EXPECT_EQ(items[1]["mediaPath"], "/v/ref.mp4");
  // The numeric hash is left out of the nested reference, while the valid path beside it still
  // supplies mediaPath.
  EXPECT_FALSE(items[1]["reference"].contains("hash"));
  EXPECT_EQ(items[2]["id"], digest::sha256_hex("replication-case:p:" + lone).substr(0, 32));
  EXPECT_EQ(items[2]["title"], "视频复刻");
  // The numeric date comes back unchanged, yet the record sorts behind those with text dates.
  EXPECT_EQ(items[2]["createdAt"], 2);
  EXPECT_EQ(items[2]["updatedAt"], nullptr);
  // An operation given as a list does not count as "analyze", so the record makes a case but is
  // not attached as its job.
  EXPECT_FALSE(items[2].contains("analysisJob"));
  EXPECT_FALSE(items[2].contains("referenceId"));
}

}  // namespace
}  // namespace qv::core::replication
