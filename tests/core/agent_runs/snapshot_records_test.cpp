// The agent group payload read out of a stored run snapshot: which entries are kept, how their
// texts and numbers are bounded, and that the result always passes the node payload check.
#include "core/agent_runs/snapshot_records.h"

#include <gtest/gtest.h>

#include <string>

#include "core/canvas/nodes.h"
#include "core/canvas/payloads.h"
#include "support/json_parse.h"

namespace qv::core::agent_runs {
namespace {

using namespace canvas;
using K = CanvasNodeKind;

// Gives "ok" or the formatted validation error, so a failing comparison prints the reason for the
// refusal.
std::string check(K kind, std::string_view payload) {
  auto r = validate_node_payload(kind, payload);
  return r ? "ok" : format_app_error(to_app_error(r.error()));
}

// Text that does not parse is reported as a test failure and comes back as null, so the caller
// goes on instead of reading an empty result.
nlohmann::json js(std::string_view text) {
  auto v = json::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(nullptr);
}

TEST(AgentSnapshotBuilders, ApprovalsAndClarifications) {
  auto a = approval_from_snapshot(
      js(R"({"id":42,"kind":"plan","status":" pending ","planned_tool_count":5000000000,)"
         R"("estimated_additional_credits":-7,"proposal":{"title":"T","summary":"S"}})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "42");
  // The blanks around the status are trimmed off.
  EXPECT_EQ(a->status, "pending");
  EXPECT_EQ(a->proposal_hash, "");
  // 5000000000 is above the 32-bit range and is held at 2^32 - 1; a plain cast would have wrapped
  // it to 705032704.
  EXPECT_EQ(a->planned_tool_count, 4294967295u);
  EXPECT_EQ(a->estimated_additional_credits, -7);
  EXPECT_EQ(a->title, "T");
  // A null id is turned into its JSON text and kept, while an id of blanks or a missing kind drops
  // the whole approval.
  EXPECT_EQ(approval_from_snapshot(js(R"({"id":null,"kind":"k","status":"s"})"))->id, "null");
  EXPECT_FALSE(approval_from_snapshot(js(R"({"id":"   ","kind":"k","status":"s"})")));
  EXPECT_FALSE(approval_from_snapshot(js(R"({"id":"i","status":"s"})")));
  // A negative, fractional or quoted count reads as 0 and does not cost the approval itself.
  for (const char* count : {"-3", "2.5", "\"4\""}) {
    auto x = approval_from_snapshot(js(
        std::string(R"({"id":"i","kind":"k","status":"s","planned_tool_count":)") + count + "}"));
    EXPECT_EQ(x->planned_tool_count, 0u) << count;
  }

  // A question given as plain text instead of an object leaves both texts unset, but the record
  // survives.
  auto c = clarification_from_snapshot(js(R"({"id":"c","status":"s","question":"plain"})"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->question);
  EXPECT_FALSE(c->recommended_answer);
  std::string long_q;
  for (int i = 0; i < 500; ++i) long_q += "问";
  c = clarification_from_snapshot(js(R"({"id":"c","status":"s","question":{"question":")" + long_q +
                                     R"(","recommendedAnswer":"a"}})"));
  // The cut is made at 400 characters, not bytes: each one here takes three bytes in UTF-8, so 500
  // characters (1500 bytes) become 1200 bytes.
  EXPECT_EQ(c->question->size(), 400u * 3);
  EXPECT_EQ(c->recommended_answer, "a");
}

TEST(AgentSnapshotBuilders, RunPayloadWindowsAndRunFields) {
  nlohmann::json snapshot = nlohmann::json::object();
  snapshot["run"] =
      js(R"({"agent_runtime":"cloud","progress":250,"budget_credits":10,"actual_credits":1.5,)"
         R"("visual_profile_id":"v","visual_profile_version":2.0,"visual_profile_hash":"h"})");
  snapshot["events"] = nlohmann::json::array();
  for (int i = 0; i < 120; ++i) {
    nlohmann::json e = {{"seq", i}};
    // Sequence numbers 0, 10, ..., 110 get no type, which makes those events unreadable.
    if (i % 10 != 0) e["type"] = "t";
    snapshot["events"].push_back(e);
  }
  snapshot["artifacts"] = nlohmann::json::array();
  // Seventy artifacts exceed the cap of 64. Unlike events, where the newest are kept, the first
  // ones stay, so the last kept id is 63.
  for (int i = 0; i < 70; ++i) {
    snapshot["artifacts"].push_back({{"id", std::to_string(i)}, {"role", "r"}, {"mime", "m"}});
  }
  auto p = agent_group_payload_from_run({"r", "c", "s", "running"}, snapshot);
  EXPECT_EQ(p.progress, 100);
  EXPECT_EQ(p.budget_credits, 10);
  // The credits are read as whole numbers: 10 is taken, 1.5 gives no value instead of being
  // rounded.
  EXPECT_FALSE(p.actual_credits);
  EXPECT_FALSE(p.visual_profile);  // a version with a fraction gives no profile
  // Window over the raw last 96 (seq 24..119), of which those without type drop out.
  ASSERT_FALSE(p.events.empty());
  EXPECT_EQ(p.events.front().seq, 24);
  EXPECT_EQ(p.events.size(), 96u - 9u);  // 30, 40, ..., 110 have no type
  EXPECT_EQ(p.artifacts.size(), 64u);
  EXPECT_EQ(p.artifacts.back().artifact_id, "63");
  EXPECT_EQ(check(K::kAgentGroup, write_agent_group_payload(p)), "ok");

  // The two ends of the range differ: 250 was held at 100, but a negative progress gives no value
  // at all.
  snapshot["run"]["progress"] = -5;
  EXPECT_FALSE(agent_group_payload_from_run({"r", {}, "s", "x"}, snapshot).progress);
  // A snapshot that is not even an object still yields a payload, just with empty lists.
  EXPECT_TRUE(
      agent_group_payload_from_run({"r", {}, "s", "x"}, nlohmann::json("x")).events.empty());
}

TEST(AgentSnapshotBuilders, ChinesePayloadIsKeptUnderTheByteLimit) {
  // 96 events of 240 Chinese characters each are about 70 KB: over the node payload limit.
  std::string summary;
  for (int i = 0; i < 240; ++i) summary += "摘";
  nlohmann::json snapshot = {{"events", nlohmann::json::array()}};
  for (int i = 0; i < 96; ++i) {
    snapshot["events"].push_back(
        {{"seq", i}, {"type", "step"}, {"display_payload", {{"summary", summary}}}});
  }
  snapshot["approvals"] = nlohmann::json::array({{{"id", "a"}, {"kind", "k"}, {"status", "s"}}});
  auto p = agent_group_payload_from_run({"r", "c", "s", "running"}, snapshot);
  // Both conditions have to hold first: the count window cuts nothing here, and only the byte size
  // calls for dropping events.
  ASSERT_EQ(p.events.size(), 96u);
  ASSERT_GT(write_agent_group_payload(p).size(), kNodePayloadLimit);
  const auto text = write_agent_group_payload_within_limit(p);
  EXPECT_LE(text.size(), kNodePayloadLimit);
  EXPECT_EQ(check(K::kAgentGroup, text), "ok");
  auto kept = read_agent_group_payload(js(text));
  ASSERT_TRUE(kept);
  EXPECT_LT(kept->events.size(), 96u);
  EXPECT_EQ(kept->events.back().seq, 95);  // the newest survive
  // Room is made by dropping events, so the approval stays.
  EXPECT_EQ(kept->approvals.size(), 1u);
  // Only as many as needed are dropped: the next older event back makes it too long again.
  auto one_more = p;
  // Leaves the newest kept + 1 events. With 80 kept, for example, the first 15 of 96 are erased
  // and 81 remain.
  one_more.events.erase(
      one_more.events.begin(),
      one_more.events.end() - static_cast<std::ptrdiff_t>(kept->events.size()) - 1);
  EXPECT_GT(write_agent_group_payload(one_more).size(), kNodePayloadLimit);
}

TEST(AgentSnapshotBuilders, EventAndArtifactReaders) {
  auto e = event_record_from_snapshot(js(
      R"({"seq":-4,"type":"  t  ","progress":300,"display_payload":{"message":" ","title":"T"}})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->seq, -4);
  EXPECT_EQ(e->event_type, "t");
  EXPECT_EQ(e->progress, 100);
  // A blank message counts as missing, so the summary falls back to the title.
  EXPECT_EQ(e->summary, "T");
  // The sequence must be a JSON integer that fits a signed 64-bit value: 1.0 is a float, and 2^64
  // - 1 is too large.
  EXPECT_FALSE(event_record_from_snapshot(js(R"({"seq":1.0,"type":"t"})")));
  EXPECT_FALSE(event_record_from_snapshot(js(R"({"seq":18446744073709551615,"type":"t"})")));
  auto a = artifact_record_from_snapshot(
      js(R"({"id":"a","role":"final","mime":"image/png","user_visible":"yes"})"));
  ASSERT_TRUE(a);
  // Only the type is wrong here, and the artifact is kept but hidden: text is not taken for a true
  // value.
  EXPECT_FALSE(a->user_visible);
  EXPECT_FALSE(artifact_record_from_snapshot(js(R"({"id":"a","role":"r"})")));
  // A null pointer stands for a member that is absent and gives no text, whereas a number is
  // turned into its digits.
  EXPECT_EQ(json_value_text_truncated(nullptr, 5), std::nullopt);
  const auto n = js("42");
  EXPECT_EQ(json_value_text_truncated(&n, 5), "42");
}

}  // namespace
}  // namespace qv::core::agent_runs
