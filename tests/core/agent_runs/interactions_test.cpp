/*
 * Drives the calls that act on a cloud agent run (approve or reject, answer a clarification,
 * cancel, send feedback) against a scripted backend and a library holding one row, r1. A
 * successful call posts one action, then fetches the run with a get and returns the refreshed
 * record; answers and feedback are checked locally before anything is sent. A test queues replies
 * with script() in the order the requests will come, runs the coroutine to its end, and reads what
 * was sent from actions(), a log that keeps growing within a test. Feedback ends with one more
 * step, which writes the chosen action into the refreshed row.
 */
#include "core/agent_runs/interactions.h"

#include <future>

#include "core/agent_runs/agent_run_cloud.h"

namespace qv::core::agent_runs {
namespace {

using nlohmann::json;
using test::AgentRunObject;
using test::text_of;

class Interactions : public AgentRunCloud {
 protected:
  void SetUp() override {
    // With no project, thread or launch behind the row, these tests stay with the requests and the
    // row itself.
    test::insert_run(lib, {.status = "awaiting_approval",
                           .project_id = std::nullopt,
                           .thread_id = std::nullopt,
                           .launch_id = std::nullopt});
  }
  template <class T>
  std::string error_of(boost::asio::awaitable<Result<T>> task) {
    // Runs the coroutine to its end and folds success into "<ok>", so one string comparison covers
    // both outcomes and a mismatch prints the real error.
    auto r = run(std::move(task));
    return r ? "<ok>" : text_of(r.error());
  }
};

TEST_F(Interactions, EachSendsOneActionThenRefreshes) {
  struct Case {
    std::function<boost::asio::awaitable<Result<CloudAgentRunRecord>>()> call;
    json action;
  };
  const std::vector<Case> cases = {
      {[&] { return decide_cloud_agent_approval(lib.db(), *cloud, "r1", "ap-of-r2", true); },
       {{"action", "approve"}, {"approvalId", "ap-of-r2"}}},
      {[&] { return decide_cloud_agent_approval(lib.db(), *cloud, "r1", "ap1", false); },
       {{"action", "reject"}, {"approvalId", "ap1"}}},
      {[&] {
         // The ids are sent with their spaces, since the service has to match them exactly, while
         // the answer is trimmed: "  blue  " goes out as "blue".
         return answer_cloud_agent_clarification(lib.db(), *cloud, "r1", " c1 ", " h ", "  blue  ");
       },
       {{"action", "answer_clarification"},
        {"clarificationId", " c1 "},
        {"contextHash", " h "},
        {"answer", "blue"}}},
      {[&] { return cancel_cloud_agent_run(lib.db(), *cloud, "r1"); },
       {{"action", "cancel"}, {"runId", "r1"}}},
      {[&] { return send_cloud_agent_feedback(lib.db(), *cloud, "r1", "accept", std::nullopt); },
       {{"action", "result_feedback"},
        {"feedbackAction", "accept"},
        {"runId", "r1"},
        {"text", ""}}},
      {[&] { return send_cloud_agent_feedback(lib.db(), *cloud, "r1", "retry", "   "); },
       {{"action", "result_feedback"}, {"feedbackAction", "retry"}, {"runId", "r1"}, {"text", ""}}},
  };
  // Counts the actions of earlier cases. The log is not cleared between cases, so case i finds its
  // own pair at seen and seen + 1.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    script({test::agent_reply(json{{"ok", true}}), AgentRunObject("running").reply()});
    auto r = run(c.call());
    ASSERT_TRUE(r) << text_of(r.error());
    const auto sent = actions();
    ASSERT_EQ(sent.size(), seen + 2);
    EXPECT_EQ(sent[seen], c.action);
    EXPECT_EQ(sent[seen + 1], (json{{"action", "get"}, {"runId", "r1"}}));
    seen += 2;
  }
}

TEST_F(Interactions, LocalChecksComeBeforeAnyRequest) {
  // 239 letters plus one two-byte "é" make 240 characters but 241 bytes. This text must pass and
  // one more letter must fail, which shows that the limit counts characters.
  const std::string a240 = std::string(239, 'x') + "é";
  struct Case {
    std::function<boost::asio::awaitable<Result<CloudAgentRunRecord>>()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[&] { return answer_cloud_agent_clarification(lib.db(), *cloud, "r1", "c", "h", " \t "); },
       "Agent 澄清答案无效"},
      {[&] {
         return answer_cloud_agent_clarification(lib.db(), *cloud, "r1", "c", "h", a240 + "y");
       },
       "Agent 澄清答案无效"},
      {[&] {
         // Both arguments are bad here, and the error names the action, so the action is checked
         // before the length. The match is exact: neither "Accept" nor "accept " is taken.
         return send_cloud_agent_feedback(lib.db(), *cloud, "r1", "Accept", std::string(3000, 'x'));
       },
       "Agent 反馈动作无效"},
      {[&] { return send_cloud_agent_feedback(lib.db(), *cloud, "r1", "accept ", std::nullopt); },
       "Agent 反馈动作无效"},
      {[&] {
         return send_cloud_agent_feedback(lib.db(), *cloud, "r1", "accept", std::string(2001, 'x'));
       },
       "Agent 反馈最多 2000 个字符"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.call()), c.error);
  // No replies were scripted for the cases above; the empty log proves that they failed before
  // reaching the backend.
  EXPECT_TRUE(actions().empty());

  // The limits themselves pass.
  script({test::agent_reply(json::object()), AgentRunObject("running").reply(),
          test::agent_reply(json::object()), AgentRunObject("running").reply()});
  EXPECT_EQ(error_of(answer_cloud_agent_clarification(lib.db(), *cloud, "r1", "c", "h", a240)),
            "<ok>");
  EXPECT_EQ(
      error_of(send_cloud_agent_feedback(lib.db(), *cloud, "r1", "accept", std::string(2000, 'x'))),
      "<ok>");
}

TEST_F(Interactions, RefusalsAndMissingRuns) {
  // A 409 without a message from the service gets a local text that names the refused operation
  // and the HTTP status.
  script({test::agent_error(409, std::nullopt)});
  EXPECT_EQ(error_of(decide_cloud_agent_approval(lib.db(), *cloud, "r1", "ap1", false)),
            "cloud: 拒绝 Agent 计划失败（HTTP 409）");
  EXPECT_EQ(actions().size(), 1u);  // no refresh after a refused action

  // A run without a local row: the cancel reaches the service, the refresh fails.
  script({test::agent_reply(json::object())});
  EXPECT_EQ(error_of(cancel_cloud_agent_run(lib.db(), *cloud, "elsewhere")),
            "db: Query returned no rows");
  EXPECT_EQ(actions().back(), (json{{"action", "cancel"}, {"runId", "elsewhere"}}));
}

TEST_F(Interactions, FeedbackIsRecordedOverTheServicesValue) {
  // The service still reports "accept" after "retry" was sent. The refresh alone would store the
  // older value, so the action just sent has to be written after it, both in the returned record
  // and in the row.
  script({test::agent_reply(json::object()),
          AgentRunObject("awaiting_result_feedback").feedback("accept").reply()});
  auto r = run(send_cloud_agent_feedback(lib.db(), *cloud, "r1", "retry", std::nullopt));
  ASSERT_TRUE(r) << text_of(r.error());
  EXPECT_EQ(r->feedback_action, "retry");
  EXPECT_EQ(stored("feedback_action"), "retry");
}

TEST_F(Interactions, FeedbackSkippedWhenAnotherWriterStoredAnotherTerminalStatus) {
  lib.exec("UPDATE cloud_agent_runs SET status='running'");
  auto refreshed = test::load_run(lib, "r1");
  // The copy was loaded while the row said running and is changed only in memory. It stands for a
  // refresh that saw succeeded while another writer stored cancelled.
  refreshed.status = "succeeded";
  lib.exec("UPDATE cloud_agent_runs SET status='cancelled', updated_at=50");
  auto r = record_cloud_agent_feedback(lib.db(), refreshed, "accept");
  ASSERT_TRUE(r) << text_of(r.error());
  // The call succeeds but returns the row as stored, not the copy passed in, and the feedback
  // column stays NULL.
  EXPECT_EQ(r->status, "cancelled");
  EXPECT_EQ(r->feedback_action, std::nullopt);
  EXPECT_EQ(stored("IFNULL(feedback_action,'-')"), "-");

  // The same terminal status records it, and the time never goes back.
  lib.exec("UPDATE cloud_agent_runs SET status='succeeded', updated_at=4102444800");
  // Both sides now say succeeded, so the feedback is written. The stored updated_at of 4102444800
  // must survive, though the copy carries a smaller one.
  r = record_cloud_agent_feedback(lib.db(), refreshed, "accept");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->feedback_action, "accept");
  EXPECT_EQ(r->updated_at, 4102444800);
}

}  // namespace
}  // namespace qv::core::agent_runs
