/*
 * Checks the commands that rebuild generation history from stored rows: the turns of one asset's
 * session, the assets of a conversation, and the recent jobs with their turns. An asset names its
 * session and has a generation_meta record for its turn, conversations join sessions, and a job is
 * a task row whose payload may name a session. The fixture writes these rows directly, and the
 * times passed to it decide what counts as newest. Where member order matters, replies are parsed
 * as ordered_json.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/generation_records.h"
#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using qv::test::GenerationMeta;
using Ids = std::vector<std::string>;

// Path under which the fixture stores an asset's picture. A reference written this way can be
// matched to its asset, while one like /gone.png matches none.
std::string stored(const std::string& id) { return "/lib/images/" + id + ".png"; }

// Takes ordered_json because plain json sorts its members, which would make a check of their order
// meaningless.
Ids keys(const ordered_json& object) {
  Ids out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// The members a turn has even when it used no references, in the order they are written. Here
// references and ref_assets follow at the end, and each appears when it has entries.
const Ids kTurnKeys = {"submit_id", "project_id",     "provider",      "reference_node_ids",
                       "prompt",    "media",          "video_options", "ratio",
                       "turn_key",  "applied_prompt", "prompt_raw",    "images"};

// Works on its own copy of base, so the shared key list stays unchanged.
Ids with(Ids base, std::initializer_list<const char*> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

class HistoryTest : public LibraryCommandsTest {
 protected:
  // Adds an asset and the record of the turn that made it. The session is taken from the meta for
  // both, so the two rows cannot disagree, and at is the time of the record.
  void add_generated(const std::string& id, const GenerationMeta& meta, std::int64_t at) {
    add_asset({.id = id, .session = meta.session_id});
    qv::test::insert_analysis_at(*db_, "an-" + id, id, "generation_meta",
                                 qv::test::generation_meta_payload(meta), at);
  }
  // The reply with its members in the order they were written.
  ordered_json ordered(const std::string& name, json args) {
    // A failed call is reported and gives a null value, so the error text is not parsed as a
    // reply.
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << " -> " << r.text;
    return r.ok ? ordered_json::parse(r.text) : ordered_json();
  }
  // Status and error go into the task row alone and not into the job's payload. The row takes its
  // time from the job's created_at, and kind allows tasks that are not generations.
  void add_job(const core::generation::GenJob& job, const std::string& status,
               const std::string& kind = "generation",
               const std::optional<std::string>& error = std::nullopt) {
    qv::test::insert_task(*db_, job.id, kind, qv::test::job_payload(job), status, job.created_at,
                          error);
  }
};

TEST_F(HistoryTest, HistoryReplyKeepsItsMemberOrderAndLeavesEmptyListsOut) {
  for (const char* id : {"R1", "D1"}) add_asset({.id = id});
  // One reference has an asset and one has not, and the second has no node id either. Together
  // with g2 and g3 this gives the three shapes a turn can take in the reply.
  add_generated("g1",
                {.turn_key = "k1",
                 .ratio = "1:1",
                 .references = {stored("R1"), "/gone.png"},
                 .reference_node_ids = {"n1", std::nullopt},
                 .dimension_sources = std::vector<std::string>{"D1"},
                 .capsule = qv::test::sample_capsule("VP")},
                1);
  add_generated("g2", {.turn_key = "k2", .references = {"/nowhere.png"}}, 2);
  add_generated("g3", {.turn_key = "k3"}, 3);

  // Asking for g2 returns all three turns, because the asset serves to find the session and not to
  // select a turn.
  const auto h = ordered("generation_history", {{"assetId", "g2"}, {"projectId", nullptr}});
  EXPECT_EQ(keys(h), (Ids{"session_id", "media", "video_options", "ratio", "turns", "references",
                          "dimension_assets", "provider", "visual_profile"}));
  // No session is named in this test; S is the default of GenerationMeta, so the three assets
  // share it.
  EXPECT_EQ(h["session_id"], "S");
  EXPECT_EQ(h["ratio"], "1:1");
  EXPECT_EQ(h["provider"], "codex");
  ASSERT_EQ(h["turns"].size(), 3u);
  EXPECT_EQ(keys(h["turns"][0]), with(kTurnKeys, {"references", "ref_assets"}));
  // /nowhere.png stays in references as text, but no asset was found for it, so ref_assets is left
  // out.
  EXPECT_EQ(keys(h["turns"][1]), with(kTurnKeys, {"references"}));
  EXPECT_EQ(keys(h["turns"][2]), kTurnKeys);
  // The null keeps its place, so each node id still lines up with the reference at the same
  // position.
  EXPECT_EQ(h["turns"][0]["reference_node_ids"], (ordered_json{"n1", nullptr}));
  EXPECT_EQ(h["turns"][0]["images"], ordered_json{stored("g1")});
  EXPECT_EQ(h["turns"][0]["ref_assets"][0]["id"], "R1");
  EXPECT_EQ(keys(h["turns"][0]["ref_assets"][0]).back(), "parse_status");
  // The turns name R1, /gone.png and /nowhere.png, and one entry is left at the top level; R1 is
  // the only one of them that has an asset.
  EXPECT_EQ(h["references"].size(), 1u);
  EXPECT_EQ(h["dimension_assets"][0]["id"], "D1");
  EXPECT_EQ(keys(h["visual_profile"]),
            (Ids{"schemaVersion", "profileId", "version", "sourceScopeHash", "summary", "must",
                 "prefer", "avoid", "contentThemes", "hash"}));
  EXPECT_EQ(keys(h["visual_profile"]["must"][0]), (Ids{"category", "value", "polarity"}));
  // dump tells the integer 1 from 1.0 and from a string, which a looser comparison could let
  // through.
  EXPECT_EQ(h["visual_profile"]["schemaVersion"].dump(), "1");
  EXPECT_EQ(h["visual_profile"]["version"].dump(), "3");
}

TEST_F(HistoryTest, AssetsWithoutAReachableSessionGetTheEmptyHistory) {
  add_generated("g1", {.turn_key = "k1"}, 1);
  add_asset({.id = "plain"});
  add_project("P", "Project");
  // The full text is pinned: null members and the empty turns and references stay, while
  // dimension_assets, present in the test above, is left out when there is nothing to list.
  const std::string empty =
      R"({"session_id":null,"media":"image","video_options":null,"ratio":null,"turns":[],)"
      R"("references":[],"provider":null,"visual_profile":null})";
  // Three ways to have no history: an asset without a session, an unknown asset, and an asset that
  // has a session but is not in the asked project. None of them is an error.
  for (const json& args : {json{{"assetId", "plain"}}, json{{"assetId", "unknown"}},
                           json{{"assetId", "g1"}, {"projectId", "P"}}}) {
    auto r = call("generation_history", args);
    EXPECT_TRUE(r.ok) << args.dump();
    EXPECT_EQ(r.text, empty) << args.dump();
  }
  // With the asset in the project, its session comes back.
  add_member("P", "g1");
  EXPECT_EQ(ok("generation_history", {{"assetId", "g1"}, {"projectId", "P"}})["turns"].size(), 1u);

  // A missing id or a wrong type is refused, in contrast to an unknown id, which gets the empty
  // history.
  for (const json& bad :
       {json::object(), json{{"assetId", 5}}, json{{"assetId", "g1"}, {"projectId", 3}}}) {
    EXPECT_FALSE(call("generation_history", bad).ok) << bad.dump();
  }
}

// S1 and S2 belong to conversation C, so a1 and b1 lead to the same group although their sessions
// differ.
TEST_F(HistoryTest, GroupsHoldTheVisibleAssetsOfTheConversation) {
  add_asset({.id = "a1", .session = "S1"});
  add_asset({.id = "a2", .session = "S1"});
  add_asset({.id = "ah", .session = "S1", .hidden = true});
  add_asset({.id = "b1", .session = "S2"});
  add_asset({.id = "c1", .session = "S3"});
  add_asset({.id = "lone"});
  exec(
      "INSERT INTO generation_conversations (session_id, conversation_id) VALUES "
      "('S1', 'C'), ('S2', 'C'), ('S3', 'D')");
  add_project("P", "Project");
  add_member("P", "a2");
  add_member("P", "b1");

  // A hidden asset is missing from its group and also finds none when asked for. The last case
  // shows that the project filters the result and not the question: a1 is not in P, yet its group
  // comes back as a2 and b1.
  struct Case {
    json args;
    Ids want;
  } cases[] = {
      {{{"assetId", "a1"}}, {"a1", "a2", "b1"}},
      {{{"assetId", "b1"}}, {"a1", "a2", "b1"}},
      {{{"assetId", "c1"}}, {"c1"}},
      {{{"assetId", "ah"}}, {}},
      {{{"assetId", "lone"}}, {}},
      {{{"assetId", "unknown"}}, {}},
      {{{"assetId", "a1"}, {"projectId", "P"}}, {"a2", "b1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(ok("list_generation_group", c.args)), c.want) << c.args.dump();
  }

  // The five ids give two keys. The repeated a1 is answered once, and lone and ah, whose groups
  // are empty, get no key at all.
  const json groups =
      ok("list_generation_groups", {{"assetIds", {"a1", "lone", "c1", "a1", "ah"}}});
  ASSERT_TRUE(groups.is_object());
  EXPECT_EQ(groups.size(), 2u);
  EXPECT_EQ(ids(groups["a1"]), (Ids{"a1", "a2", "b1"}));
  EXPECT_EQ(ids(groups["c1"]), Ids{"c1"});
  EXPECT_EQ(ok("list_generation_groups", {{"assetIds", json::array()}}), json::object());
  // The batch command must agree with the single one, including the project filter, so its reply
  // is built from that command's.
  EXPECT_EQ(ok("list_generation_groups", {{"assetIds", {"a1"}}, {"projectId", "P"}}),
            (json{{"a1", ok("list_generation_group", {{"assetId", "a1"}, {"projectId", "P"}})}}));
  EXPECT_FALSE(call("list_generation_groups", {{"assetIds", "a1"}}).ok);
}

TEST_F(HistoryTest, RecentSessionsHonourTheLimitNewestFirst) {
  // Job i is created at 1000 + i, so J119 is the newest, and 120 jobs exceed the largest limit of
  // 100.
  for (int i = 0; i < 120; ++i) {
    add_job(qv::test::make_job(fmt::format("J{:03}", i), 1000 + i), "done");
  }
  auto listed = [&](json args) { return ids(ok("recent_gen_sessions", std::move(args))); };
  // Expected ids counted down from the newest: for 7 the loop runs from 119 to 113.
  auto newest = [](int n) {
    Ids out;
    for (int i = 119; i > 119 - n; --i) out.push_back(fmt::format("J{:03}", i));
    return out;
  };
  // The limit defaults to 30 when absent or null and is otherwise held within 1 and 100, so 0 and
  // -5 both give one job and 500 gives a hundred. A limit sent as text is refused.
  EXPECT_EQ(listed(json::object()), newest(30));
  EXPECT_EQ(listed({{"limit", nullptr}}), newest(30));
  EXPECT_EQ(listed({{"limit", 7}}), newest(7));
  EXPECT_EQ(listed({{"limit", 0}}), newest(1));
  EXPECT_EQ(listed({{"limit", -5}}), newest(1));
  EXPECT_EQ(listed({{"limit", 500}}), newest(100));
  EXPECT_FALSE(call("recent_gen_sessions", {{"limit", "10"}}).ok);
}

TEST_F(HistoryTest, RecentSessionsListOnlyFinishedJobsOfTheUser) {
  using core::generation::GenJob;
  // Builds a job with the given time. The times below fall from 10 to 2, which fixes the expected
  // order, newest first.
  auto job = [](const std::string& id, std::int64_t at, const std::string& media = "image") {
    GenJob j = qv::test::make_job(id, at);
    j.media = media;
    return j;
  };
  add_job(job("queued", 10), "queued");
  add_job(job("running", 9), "running");
  add_job(job("done", 8), "done");
  add_job(job("failed", 7), "failed", "generation", "生成超时");
  add_job(job("cancelledImage", 6), "cancelled");
  add_job(job("cancelledVideo", 5, "video"), "cancelled");
  // Work the agent started on its own is kept out of the user's list even when it is done.
  GenJob agent = job("agent", 4);
  agent.internal_agent = true;
  add_job(agent, "done");
  add_job(job("otherKind", 3), "done", "classify");
  // The payload is valid JSON, but the row does not make it into the list. It must not make the
  // whole call fail either.
  qv::test::insert_task(*db_, "unreadable", "generation",
                        R"({"id":"unreadable","provider":"codex","status":"done","prompt":"p",)"
                        R"("created_at":2,"creative_relation":"direct"})",
                        "done", 2);

  const json list = ok("recent_gen_sessions");
  // Of the two cancelled jobs the video is listed and the image is not.
  EXPECT_EQ(ids(list), (Ids{"done", "failed", "cancelledVideo"}));
  // Status and error were given to the task row alone, so the reply has to take them from there
  // and not from the payload.
  EXPECT_EQ(list[1]["status"], "failed");
  EXPECT_EQ(list[1]["error"], "生成超时");
  EXPECT_EQ(list[2]["status"], "cancelled");
  EXPECT_EQ(list[2]["media"], "video");

  // Only the newest 200 rows are read: 200 running jobs hide every older finished one.
  for (int i = 0; i < 200; ++i) add_job(job(fmt::format("R{:03}", i), 100 + i), "running");
  // The running jobs have times from 100 to 299, all later than the finished ones. The cut at 200
  // rows comes before the filter by status, so the result is empty although three jobs would
  // qualify.
  EXPECT_EQ(ok("recent_gen_sessions"), json::array());
}

// Each job covers one way to find its session, and the times 50 down to 10 fix the order of the
// reply as J1, J2, J3, J4, V1.
TEST_F(HistoryTest, RecentSessionsCarryTheTurnsOfTheirSession) {
  using core::generation::GenJob;
  for (const char* id : {"R1", "R2", "R3"}) add_asset({.id = id});
  // J1 names no session: its newest recorded result names S2.
  add_generated("s1", {.session_id = "S1", .turn_key = "a", .job_id = "J1"}, 100);
  add_generated("s2",
                {.session_id = "S2", .turn_key = "b", .job_id = "J1", .references = {stored("R1")}},
                200);
  // Newer than s2 but made by J9, so it must not decide J1's session. It does belong to S2 and
  // therefore appears as that session's second turn.
  add_generated("s2b", {.session_id = "S2", .turn_key = "c", .job_id = "J9"}, 300);
  // A record the engine cannot read as JSON blocks nobody's lookup.
  add_asset({.id = "broken", .session = "S9"});
  // Its time, 250, lies after s2's 200, so a search for J1's newest result that goes backwards
  // meets this record first and has to pass over it.
  qv::test::insert_analysis_at(*db_, "an-broken", "broken", "generation_meta", "{oops", 250);
  add_job(qv::test::make_job("J1", 50), "done");

  // J2 names a session without records; J3 names none and has none.
  GenJob j2 = qv::test::make_job("J2", 40);
  j2.session_id = "S3";
  add_job(j2, "done");
  add_job(qv::test::make_job("J3", 30), "failed");

  // J4's session cannot be read (a stored path that is not text): still listed, without turns.
  add_generated("h1", {.session_id = "S4", .turn_key = "k"}, 100);
  exec("UPDATE assets SET store_path = X'00' WHERE id = 'h1'");
  GenJob j4 = qv::test::make_job("J4", 20);
  j4.session_id = "S4";
  add_job(j4, "done");

  // V1, a video job, lists its own references instead of the session's.
  add_generated("v1", {.session_id = "S5", .turn_key = "v", .references = {stored("R3")}}, 100);
  GenJob v1 = qv::test::make_job("V1", 10);
  v1.media = "video";
  v1.session_id = "S5";
  // The middle reference has no asset. The session's own record refers to R3 instead, so the reply
  // shows which of the two lists was used.
  v1.references = {stored("R2"), "/gone.png", stored("R1")};
  v1.reference_node_ids = {std::nullopt, "n2", "n1"};
  v1.video_options = json{{"duration", 5}, {"kind", "text2video"}};
  v1.visual_profile =
      core::visual_profile::read_capsule_value(qv::test::sample_capsule("VP")).value();
  add_job(v1, "done");

  auto r = call("recent_gen_sessions", json::object());
  ASSERT_TRUE(r.ok) << r.text;
  const auto list = ordered_json::parse(r.text);
  EXPECT_EQ(ids(json(list)), (Ids{"J1", "J2", "J3", "J4", "V1"}));

  EXPECT_EQ(list[0]["session_id"], "S2");
  // The turns are those of s2 and s2b. s1 was made by J1 too, but it belongs to S1 and stays out.
  ASSERT_EQ(list[0]["turns"].size(), 2u);
  EXPECT_EQ(list[0]["turns"][0]["images"], ordered_json{stored("s2")});
  // J1 carries no references of its own here, so as an image job it shows the R1 used in its
  // session.
  EXPECT_EQ(ids(json(list[0]["ref_assets"])), Ids{"R1"});

  EXPECT_EQ(list[1]["session_id"], "S3");
  // A session without records gives empty lists, and here ref_assets stays in the reply even when
  // empty, unlike in a turn.
  EXPECT_EQ(list[1]["turns"], ordered_json::array());
  EXPECT_EQ(list[1]["ref_assets"], ordered_json::array());
  EXPECT_EQ(list[2]["session_id"], nullptr);
  // The job still reports its session id, so one unreadable session costs that entry its turns and
  // not the whole list.
  EXPECT_EQ(list[3]["session_id"], "S4");
  EXPECT_EQ(list[3]["turns"], ordered_json::array());

  const auto& v = list[4];
  // Pins the order of all members of an entry; turns and ref_assets, which are looked up and not
  // part of the job, come last.
  EXPECT_EQ(keys(v), (Ids{"id",
                          "media",
                          "video_options",
                          "submit_id",
                          "provider",
                          "status",
                          "prompt",
                          "error",
                          "session_id",
                          "conversation_id",
                          "thread_id",
                          "creative_session_id",
                          "turn_key",
                          "project_id",
                          "ratio",
                          "visual_profile",
                          "references",
                          "reference_node_ids",
                          "created_at",
                          "turns",
                          "ref_assets"}));
  // The assets follow the order of the job's references, with /gone.png dropped and the session's
  // R3 absent.
  EXPECT_EQ(ids(json(v["ref_assets"])), (Ids{"R2", "R1"}));
  EXPECT_EQ(v["turns"].size(), 1u);
  // Unlike ref_assets, this list keeps all three positions, including the null, so it still lines
  // up with references.
  EXPECT_EQ(v["reference_node_ids"], (ordered_json{nullptr, "n2", "n1"}));
  EXPECT_EQ(v["video_options"].dump(), R"({"duration":5,"kind":"text2video"})");
  EXPECT_EQ(keys(v["visual_profile"]).front(), "schemaVersion");
  EXPECT_EQ(v["created_at"], 10);
}

}  // namespace
}  // namespace qv::commands::testing
