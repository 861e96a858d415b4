// The run commands through the dispatcher, against the fake backend over HTTPS.
#include <gtest/gtest.h>

#include <future>

#include "commands/cloud_agent_fixture.h"
#include "common/agent_run_rows.h"
#include "common/digest.h"
#include "common/pictures.h"

namespace qv::commands {
namespace {

using nlohmann::json;
using test::AgentRunObject;

// Adds a filter over the events the test app has recorded, so tests can check what the page was
// told beside what a command returned.
class CloudAgentCommands : public CloudAgentFixture {
 protected:
  // Returns payloads in the order they were sent, and leaves out events with other names.
  std::vector<json> changed() {
    std::vector<json> out;
    for (const auto& e : app_.events()) {
      if (e.name == "creative://changed") out.push_back(e.payload);
    }
    return out;
  }
};

TEST_F(CloudAgentCommands, GetAnnouncesEveryCallForRunsOnAThread) {
  test::insert_run(lib_, {.launch_id = std::nullopt});
  // This run has a thread but no project, and polling it must succeed without an announcement.
  test::insert_run(lib_, {.run_id = "loose",
                          .project_id = std::nullopt,
                          .thread_id = "t1",
                          .launch_id = std::nullopt});
  // One reply for each poll that reaches the cloud: two for r1 and one for loose. The unknown run
  // is refused from the local table and needs none.
  script({AgentRunObject("running").reply(), AgentRunObject("running").reply(),
          AgentRunObject("running").reply()});
  for (int i = 0; i < 2; ++i) {
    auto r = test::call(dispatcher_, "cloud_agent_get", json{{"runId", "r1"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value()["status"], "running");
  }
  // Both polls saw the same status, and still each sent its own event.
  EXPECT_EQ(
      changed(),
      (std::vector<json>(
          2, {{"projectId", "p1"}, {"runId", "r1"}, {"status", "running"}, {"threadId", "t1"}})));
  auto loose = test::call(dispatcher_, "cloud_agent_get", json{{"runId", "loose"}});
  ASSERT_TRUE(loose.ok) << loose.text;
  auto missing = test::call(dispatcher_, "cloud_agent_get", json{{"runId", "nope"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, R"("db: Query returned no rows")");
  // Still the two from r1, so neither loose nor the failed call added one.
  EXPECT_EQ(changed().size(), 2u);
}

TEST_F(CloudAgentCommands, TwoPollsRaceOnOneRun) {
  test::insert_run(lib_, {.launch_id = std::nullopt});
  // The field n marks which reply a poll received. The held poll takes 1, the second poll takes 2,
  // and 3 is left for the retry.
  script({AgentRunObject("running").run_field("n", 1).reply(/*hold=*/true),
          AgentRunObject("running").run_field("n", 2).reply(),
          AgentRunObject("running").run_field("n", 3).reply()});
  // The call blocks while its reply is held, so it needs a thread of its own.
  auto first = std::async(std::launch::async, [&] {
    return test::call(dispatcher_, "cloud_agent_get", json{{"runId", "r1"}});
  });
  // Without this wait the second poll could reach the backend first and take the held reply
  // itself.
  ASSERT_TRUE(account_.backend().wait_for_held(1));
  // The second poll updates the row while the first one's reply is held.
  auto second = test::call(dispatcher_, "cloud_agent_get", json{{"runId", "r1"}});
  ASSERT_TRUE(second.ok) << second.text;
  account_.backend().release_held();
  auto r = first.get();
  ASSERT_TRUE(r.ok) << r.text;
  // The held poll lost its compare-and-set, read the row again and asked once more.
  EXPECT_EQ(account_.backend().requests_to(test::agent_run_path()).size(), 3u);
  EXPECT_EQ(r.value()["snapshot"]["run"]["n"], 3);
  // The row must hold the retry's snapshot too, not just the reply to the caller.
  EXPECT_EQ(lib_.text("SELECT json_extract(snapshot_json,'$.run.n') FROM cloud_agent_runs"), "3");
}

TEST_F(CloudAgentCommands, ListLatestAndInteractions) {
  auto empty = test::call(dispatcher_, "cloud_agent_list", json::object());
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(empty.text, "[]");
  EXPECT_EQ(test::call(dispatcher_, "cloud_agent_latest", json::object()).text, "null");

  test::insert_run(lib_, {.status = "awaiting_result_feedback", .launch_id = std::nullopt});
  auto listed = test::call(dispatcher_, "cloud_agent_list", json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.value().size(), 1u);
  // Comparing the start of the text fixes the order of the first two keys, which a parsed value
  // would not show.
  EXPECT_TRUE(listed.text.starts_with(R"([{"runId":"r1","conversationId":"conv1",)"));

  // A missing argument is the dispatcher's error; nothing reaches the cloud.
  auto bad = test::call(dispatcher_, "cloud_agent_feedback", json{{"runId", "r1"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("feedbackAction"), std::string::npos);
  // This covers list and latest as well: they ran earlier and answered from the library alone.
  EXPECT_TRUE(account_.backend().requests_to(test::agent_run_path()).empty());

  // The feedback call takes the first reply, and the second gives the run's new state, here
  // "succeeded".
  script({test::agent_reply(json::object()), AgentRunObject("succeeded").reply()});
  auto fed = test::call(dispatcher_, "cloud_agent_feedback",
                        json{{"runId", "r1"}, {"feedbackAction", "accept"}, {"text", nullptr}});
  ASSERT_TRUE(fed.ok) << fed.text;
  EXPECT_EQ(fed.value()["feedbackAction"], "accept");
  EXPECT_EQ(fed.value()["status"], "succeeded");
  EXPECT_EQ(changed().back()["status"], "succeeded");
}

TEST_F(CloudAgentCommands, PreviewRefreshesThenServesTheVerifiedFile) {
  test::insert_run(lib_, {.launch_id = std::nullopt});
  test::AgentArtifactHost host(account_.ca_file(), account_.key_file());
  const std::string png = test::photo_bytes(32, 32, 4, test::ImageFormat::Png);
  AgentRunObject run("running");
  // Hash and length are computed from the picture itself, so the download can match what the run
  // announces.
  run.artifact({.id = "a1",
                .sha256 = test::sha256_hex(png),
                .bytes = static_cast<std::int64_t>(png.size())});
  // The first preview uses three steps' worth of script except the last: a refresh, then the
  // download address. The final reply is the second preview's refresh, which needs no address
  // because the file is already on disk.
  script({run.reply(), test::agent_reply(json{{"url", host.serve("/a1", png)}}), run.reply()});
  for (const char* command : {"cloud_agent_preview_artifact", "cloud_agent_preview_final"}) {
    auto r = test::call(dispatcher_, command, json{{"runId", "r1"}, {"artifactId", "a1"}});
    ASSERT_TRUE(r.ok) << r.text;
    // The path is built from the conversation id and the artifact id, and both commands must
    // return this same file.
    const auto path = lib_.root() / "agent-runs" / "conv1" / "a1.png";
    EXPECT_EQ(r.value()["path"], path.string());
    EXPECT_EQ(test::read_file(path), png);
  }
  // The second preview cost only its refresh.
  EXPECT_EQ(host.requests().size(), 1u);
}

}  // namespace
}  // namespace qv::commands
