/*
 * Reads rows of the run table into records and checks each field, then the values that cannot be
 * read. Broken JSON in a row is tolerated and becomes an empty value, whereas an absent row or a
 * column of the wrong type is an error.
 */
#include "core/agent_runs/run_record.h"

#include <gtest/gtest.h>

#include "common/agent_run_rows.h"

namespace qv::core::agent_runs {
namespace {

TEST(RunRecord, ReadsEveryColumnInOrder) {
  test::TestLibrary lib;
  lib.add_project("p1");
  lib.add_thread("p1", "t1");
  lib.add_asset_row({.id = "a1"});
  // The columns expected below hold values that differ from one another, so a read that is off by
  // one column shows up as a wrong field.
  test::insert_run(lib, {.reference_asset_ids = R"(["a1","a2"])",
                         .snapshot_json = R"({"run":{"progress":3}})",
                         .final_asset_id = "a1"});
  const auto run = test::load_run(lib, "r1");
  EXPECT_EQ(run.run_id, "r1");
  EXPECT_EQ(run.conversation_id, "conv1");
  EXPECT_EQ(run.skill_id, "quorvelle-unified-agent");
  EXPECT_EQ(run.status, "running");
  EXPECT_EQ(run.intent_prompt, "goal");
  EXPECT_EQ(run.reference_asset_ids, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(run.project_id, "p1");
  EXPECT_EQ(run.thread_id, "t1");
  EXPECT_EQ(run.creative_launch_id, "L1");
  EXPECT_EQ(run.feedback_action, std::nullopt);
  EXPECT_EQ(run.final_asset_id, "a1");
  EXPECT_EQ(run.snapshot["run"]["progress"], 3);
  EXPECT_EQ(run.snapshot_json, R"({"run":{"progress":3}})");
  EXPECT_EQ(run.created_at, 10);
  EXPECT_EQ(run.updated_at, 20);
}

TEST(RunRecord, UnreadableTextsAndMissingRows) {
  test::TestLibrary lib;
  // Texts that do not parse read as an empty list and a null snapshot; the raw text is kept.
  test::insert_run(lib, {.run_id = "bad",
                         .reference_asset_ids = R"(["a",1])",
                         .snapshot_json = "{not json",
                         .project_id = std::nullopt,
                         .thread_id = std::nullopt,
                         .launch_id = std::nullopt});
  const auto bad = test::load_run(lib, "bad");
  // The list is valid JSON, but its second element is a number. One element that is not a string
  // empties the whole list; "a" is not kept.
  EXPECT_TRUE(bad.reference_asset_ids.empty());
  EXPECT_TRUE(bad.snapshot.is_null());
  EXPECT_EQ(bad.snapshot_json, "{not json");
  EXPECT_EQ(bad.project_id, std::nullopt);
  EXPECT_EQ(bad.creative_launch_id, std::nullopt);

  // From here the test holds the connection itself, so the update below goes through conn and not
  // through lib.
  auto conn = lib.db().lock();
  auto missing = load_cloud_agent_run(conn, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(format_app_error(missing.error()), "db: Query returned no rows");

  // A time stored as text is a type mismatch, not a zero.
  ASSERT_TRUE(conn.execute("UPDATE cloud_agent_runs SET updated_at='soon' WHERE run_id='bad'"));
  auto typed = load_cloud_agent_run(conn, "bad");
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().kind(), AppError::Kind::Db);
}

}  // namespace
}  // namespace qv::core::agent_runs
