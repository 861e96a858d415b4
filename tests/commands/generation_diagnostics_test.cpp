/*
 * Follows one generation attempt through the diagnostic commands: begin returns an attempt id,
 * finish closes that attempt with an error, and the report for the job shows the result. The id
 * from the first call has to be passed to finish, while the report is looked up by job id. Calls
 * without a job id are refused, by begin with its own message and by the report command with the
 * dispatcher's argument error.
 */
#include <gtest/gtest.h>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

using nlohmann::json;

class DiagnosticCommands : public ::testing::Test {
 protected:
  DiagnosticCommands() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    app_.deps->db = lib_.shared();
  }
  ~DiagnosticCommands() override { runtime_.shutdown(); }

  test::TestLibrary lib_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
};

TEST_F(DiagnosticCommands, AnAttemptIsOpenedClosedAndReported) {
  auto begun = test::call(dispatcher_, "begin_generation_diagnostic",
                          json{{"request", {{"jobId", "J"}, {"prompt", "猫"}}}});
  ASSERT_TRUE(begun.ok) << begun.text;
  const std::string attempt = begun.value().get<std::string>();

  auto missing =
      test::call(dispatcher_, "begin_generation_diagnostic", json{{"request", {{"prompt", "猫"}}}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, R"("生成诊断缺少会话 ID")");

  auto finished = test::call(dispatcher_, "finish_generation_diagnostic",
                             json{{"attemptId", attempt}, {"jobId", "J"}, {"error", "超时"}});
  ASSERT_TRUE(finished.ok) << finished.text;
  EXPECT_EQ(finished.text, "null");
  // A missing error key is the same as null: the attempt is already closed, nothing changes.
  auto again = test::call(dispatcher_, "finish_generation_diagnostic",
                          json{{"attemptId", attempt}, {"jobId", "J"}});
  // The call succeeds, and the report below still shows the failure and its text from the first
  // finish.
  EXPECT_TRUE(again.ok) << again.text;

  auto report = test::call(dispatcher_, "generation_diagnostics", json{{"jobId", "J"}});
  ASSERT_TRUE(report.ok) << report.text;
  const json r = report.value();
  EXPECT_EQ(r["schemaVersion"], 1);
  // No task was stored for job J, so the report has attempts but a null task.
  EXPECT_TRUE(r["task"].is_null());
  ASSERT_EQ(r["attempts"].size(), 1u);
  EXPECT_EQ(r["attempts"][0]["status"], "failed");
  EXPECT_EQ(r["attempts"][0]["error"], "超时");
  EXPECT_EQ(r["attempts"][0]["request"]["prompt"], "猫");
  // Checked on the raw text because parsing into json sorts the keys and would hide their order in
  // the reply.
  EXPECT_TRUE(
      report.text.starts_with(R"({"schemaVersion":1,"jobId":"J","attempts":[{"attemptId":)"));

  auto no_job = test::call(dispatcher_, "generation_diagnostics", json::object());
  EXPECT_FALSE(no_job.ok);
  EXPECT_TRUE(
      no_job.text.starts_with(R"("invalid args `jobId` for command `generation_diagnostics`)"))
      << no_job.text;
}

}  // namespace
}  // namespace qv::commands
