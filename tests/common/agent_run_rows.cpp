/*
 * Puts one run row into the library database and reads one back through the product's own loader,
 * so a test compares what that loader makes of the stored columns.
 */
#include "common/agent_run_rows.h"

#include <gtest/gtest.h>

namespace qv::test {

void insert_run(TestLibrary& lib, const RunRow& row) {
  auto conn = lib.db().lock();
  // Prompt, feedback and both times are fixed for each row: 'goal', NULL, 10 and 20.
  auto r = conn.execute(
      "INSERT INTO cloud_agent_runs (run_id,conversation_id,skill_id,status,intent_prompt,"
      "reference_asset_ids,project_id,snapshot_json,feedback_action,final_asset_id,created_at,"
      "updated_at,thread_id,creative_launch_id) VALUES (?1,?2,?3,?4,'goal',?5,?6,?7,NULL,?8,10,20,"
      "?9,?10)",
      row.run_id, row.conversation_id, row.skill_id, row.status, row.reference_asset_ids,
      row.project_id, row.snapshot_json, row.final_asset_id, row.thread_id, row.launch_id);
  ASSERT_TRUE(r) << format_app_error(r.error());
}

core::agent_runs::CloudAgentRunRecord load_run(TestLibrary& lib, const std::string& run_id) {
  auto conn = lib.db().lock();
  auto run = core::agent_runs::load_cloud_agent_run(conn, run_id);
  // EXPECT rather than ASSERT, since a fatal assertion cannot leave a function that returns a
  // value.
  EXPECT_TRUE(run.has_value()) << format_app_error(run.error());
  return run ? std::move(*run) : core::agent_runs::CloudAgentRunRecord{};
}

}  // namespace qv::test
