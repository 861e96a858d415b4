/*
 * Plays both sides of the planning exchange in one inbox: the test writes the agent's draft under
 * `results`, and the code under test replies under `feedback`. A proposal gets a verdict tied to
 * its revision and to the SHA-256 of its text. A later commit is accepted only if it matches a
 * valid verdict, so the order of the drafts below matters.
 */
#include "core/local_agents/virid_od/planning_feedback.h"

#include <gtest/gtest.h>

#include "core/local_agents/virid_od/folders.h"
#include "support/files.h"
#include "tests/common/error_text.h"
#include "tests/common/python_oracle.h"
#include "tests/common/scratch_dir.h"
#include "tests/core/local_agents/virid_od/request_ids.h"

namespace qv::core::local_agents::virid_od {
namespace {
namespace fs = std::filesystem;
using test::error_text;
using testing::kId;

TEST(PlanningFeedback, ProposalFeedbackThenCommit) {
  test::ScratchDir app;
  auto inbox = agent_ds_inbox_dir(app.path());
  auto result = inbox / "results" / (std::string(kId) + ".json");
  auto feedback_file = inbox / "feedback" / (std::string(kId) + ".json");
  // Without `error` the draft is declared valid; with it, the text becomes the reason for refusal.
  auto give = [&](std::uint32_t rev, std::string text, std::optional<std::string> error) {
    return give_planning_feedback(files::real_file_env(), app.path(), std::string(kId), rev, text,
                                  error);
  };
  EXPECT_EQ(error_text(give(1, "{}", std::nullopt)), "编排草稿不存在");
  // No draft exists yet, but these three report a format error instead of a missing draft: the
  // arguments are checked before the file is read.
  EXPECT_EQ(error_text(give(4, "{}", std::nullopt)), "编排反馈格式无效");
  EXPECT_EQ(error_text(give(1, "{}", std::string(""))), "编排反馈格式无效");
  EXPECT_EQ(error_text(give(1, "", std::nullopt)), "编排反馈格式无效");
  std::string plan = R"({"summary":"计划"})";
  // Replaces the whole result file, as a new draft would. Only a commit names a digest; for a
  // proposal the key is left out.
  auto draft = [&](const char* phase, int rev, const std::string& digest) {
    nlohmann::json d = {{"schemaVersion", 2},
                        {"requestId", kId},
                        {"phase", phase},
                        {"revision", rev},
                        {"text", plan}};
    if (!digest.empty()) d["digest"] = digest;
    test::write_file(result, d.dump());
  };
  draft("proposal", 1, "");
  // The feedback must be about the draft now on disk. A different revision or a single extra space
  // in the text is enough to refuse it.
  EXPECT_EQ(error_text(give(2, plan, std::nullopt)), "编排草稿已变化，请重新取回");
  EXPECT_EQ(error_text(give(1, plan + " ", std::nullopt)), "编排草稿已变化，请重新取回");
  auto digest = give(1, plan, "缺少来源");
  ASSERT_TRUE(digest) << error_text(digest);
  // An independent hash of the same bytes, skipped where Python 3 is not installed.
  if (test::have_python3()) {
    EXPECT_EQ(*digest, test::run_python3(
                           "import sys, hashlib\n"
                           "print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest(), end='')\n",
                           plan));
  }
  // Compares the whole object, so an added or missing key fails too.
  EXPECT_EQ(nlohmann::json::parse(test::read_file(feedback_file)),
            nlohmann::json({{"schemaVersion", 2},
                            {"requestId", kId},
                            {"revision", 1},
                            {"digest", *digest},
                            {"valid", false},
                            {"error", "缺少来源"}}));
  // A commit needs the very feedback of its revision: an invalid one does not count.
  draft("commit", 1, *digest);
  EXPECT_EQ(error_text(give(1, plan, std::nullopt)), "编排提交没有匹配的校验反馈");
  // The same proposal again, now judged valid. This overwrites the refusal, and since the text is
  // unchanged the old digest still fits the commit.
  draft("proposal", 1, "");
  ASSERT_TRUE(give(1, plan, std::nullopt));
  draft("commit", 1, *digest);
  auto before = test::read_file(feedback_file);
  EXPECT_EQ(give(1, plan, std::nullopt).value_or(""), *digest);
  EXPECT_EQ(test::read_file(feedback_file), before);  // nothing written for a commit
}

}  // namespace
}  // namespace qv::core::local_agents::virid_od
