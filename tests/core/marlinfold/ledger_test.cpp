/*
 * Checks the table that records the outcome of each back-filled source, and the report built from
 * the counts around a run. The ledger tests write rows through write_backfill_ledger into a
 * freshly migrated library, change the database with plain SQL as later use of the library would,
 * and read the effect back. Rows are told apart by back-fill version, source kind and source id,
 * and the counts look at version 2 alone. The reconciliation tests need no database: they fill a
 * BackfillReport by hand and compare the findings or the JSON text.
 */
#include "core/marlinfold/ledger.h"

#include <gtest/gtest.h>

#include "core/marlinfold/sources.h"
#include "library_file.h"

namespace qv::core::marlinfold {
namespace {

using test::LibraryFile;

// ASSERT_TRUE leaves only this helper, so a failed write is reported and the calling test still
// goes on to its next line.
void ok(const Result<void>& r) { ASSERT_TRUE(r.has_value()) << format_app_error(r.error()); }

// Project p with canvas, threads t1 and t2, and two nodes on t1.
void seed_canvas(LibraryFile& lib) {
  lib.project("p");
  // The region test depends on these boxes: n1 covers x 0 to 300 and y 0 to 220, n2 covers x 400
  // to 590 and y -50 to 98.
  lib.exec(
      "INSERT INTO project_canvases (project_id,draft_json,created_at,updated_at) VALUES "
      "('p','{\"schema_version\":1}',1,1);"
      "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
      "('t1','p','t','direct',1,1),('t2','p','t','direct',1,1);"
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,payload_json,x,y,width,height,"
      "created_at,updated_at) VALUES "
      "('n1','p','t1','prompt','{\"schema_version\":1}',0,0,300,220,1,1),"
      "('n2','p','t1','prompt','{\"schema_version\":1}',400,-50,190,148,1,1);");
}

// The region is the box around the listed nodes: x runs from 0 to 400+190=590 and y from -50 to
// 220, which gives width 590 and height 270. "gone" has no row and adds nothing, so nodeCount is 2
// and not 3.
TEST(Ledger, RegionSpansTheNodesThatExist) {
  LibraryFile lib;
  seed_canvas(lib);
  ok(write_backfill_ledger(lib.db(), "generation", "c", "done", "p", "t1", {"n1", "gone", "n2"},
                           std::nullopt));
  EXPECT_EQ(lib.text("SELECT region_json FROM marlinfold_sources"),
            R"({"height":270.0,"nodeCount":2,"width":590.0,"x":0.0,"y":-50.0})");
  // With no ids, or only unknown ones, there is no box to measure and the column stays NULL
  // instead of holding a region of size zero. Both passes write the same agent row, so the second
  // also replaces the first.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{}, {"gone"}}) {
    ok(write_backfill_ledger(lib.db(), "agent", "r", "failed", "p", std::nullopt, ids, "why"));
    EXPECT_EQ(lib.text("SELECT region_json FROM marlinfold_sources WHERE source_id='r'"), "<null>");
  }
}

TEST(Ledger, ALaterOutcomeReplacesTheRowButKeepsItsBirth) {
  LibraryFile lib;
  seed_canvas(lib);
  ok(write_backfill_ledger(lib.db(), "generation", "c", "failed", "p", std::nullopt, {}, "broken"));
  // Two writes in one test can carry the same clock time; the value 5 makes it visible if the
  // second write resets the column.
  lib.exec("UPDATE marlinfold_sources SET created_at=5");
  ok(write_backfill_ledger(lib.db(), "generation", "c", "done", "p", "t1", {"n1"}, std::nullopt));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM marlinfold_sources"), 1);
  // In SQLite, || with a NULL operand gives NULL, so the cleared diagnostic needs COALESCE or the
  // whole text would be lost.
  EXPECT_EQ(lib.text("SELECT status||'|'||thread_id||'|'||created_at||'|'||"
                     "COALESCE(diagnostic,'none') FROM marlinfold_sources"),
            "done|t1|5|none");
  auto status = read_ledger_status(lib.db(), "generation", "c");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, "done");
  // The kind is part of the lookup: the same id under "agent" is a successful read with no value,
  // not an error.
  EXPECT_EQ(read_ledger_status(lib.db(), "agent", "c").value(), std::nullopt);
}

// A done row is reconciled only when a link ties its own source to the very thread the row names.
// Each case starts from the row for conversation c on t1 and applies its SQL. A link to t2
// therefore still counts 1, and so does an agent row whose thread is NULL, while a row that a
// deletion has marked deleted is no longer done and counts 0.
TEST(Ledger, UnreconciledDoneRowsAreThoseWithoutTheirOwnLink) {
  struct Case {
    const char* name;
    const char* sql;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"linked to the thread it names",
       "INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) "
       "VALUES ('t1','c',1)",
       0},
      {"re-linked to another thread",
       "INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) "
       "VALUES ('t2','c',1)",
       1},
      {"link removed", "SELECT 1", 1},
      {"thread deleted (row marked deleted)",
       "INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) "
       "VALUES ('t1','c',1); DELETE FROM creative_threads WHERE id='t1'",
       0},
      {"project deleted (row marked deleted)", "DELETE FROM projects WHERE id='p'", 0},
      {"an agent row linked to its thread",
       "INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) "
       "VALUES ('t1','c',1); INSERT INTO thread_agent_links (thread_id,run_id,created_at) "
       "VALUES ('t1','r',1); "
       "INSERT INTO marlinfold_sources VALUES (2,'agent','r','done','p','t1',NULL,NULL,1,1)",
       0},
      {"a done row without a thread",
       "INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) "
       "VALUES ('t1','c',1); "
       "INSERT INTO marlinfold_sources VALUES (2,'agent','r','done','p',NULL,NULL,NULL,1,1)",
       1},
      {"another back-fill version",
       "INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) "
       "VALUES ('t1','c',1); "
       "INSERT INTO marlinfold_sources VALUES (3,'agent','r','done','p',NULL,NULL,NULL,1,1)",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryFile lib;
    seed_canvas(lib);
    // The row has to exist before the case's SQL runs, since the deletion cases rely on the delete
    // changing its status.
    ok(write_backfill_ledger(lib.db(), "generation", "c", "done", "p", "t1", {}, std::nullopt));
    lib.exec(c.sql);
    auto n = count_unreconciled_sources(lib.db());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.expected);
  }
}

// Deleting the project turns the done row c into "deleted" and appends the reason to its
// diagnostic after "; ". Row d had already failed and still counts as failed, so the totals are
// one skipped and one failed.
TEST(Ledger, DeletedProjectMarksItsRowsAndPreviewCountsThemAsSkipped) {
  LibraryFile lib;
  seed_canvas(lib);
  ok(write_backfill_ledger(lib.db(), "generation", "c", "done", "p", "t1", {}, "kept"));
  ok(write_backfill_ledger(lib.db(), "generation", "d", "failed", "p", std::nullopt, {}, "x"));
  lib.exec(
      "INSERT INTO marlinfold_sources VALUES (3,'generation','e','failed',NULL,NULL,NULL,NULL,1,1);"
      "DELETE FROM projects WHERE id='p';");
  EXPECT_EQ(lib.text("SELECT status||'|'||diagnostic FROM marlinfold_sources WHERE "
                     "source_id='c'"),
            "deleted|kept; project deleted after backfill");
  LedgerCounts counts;
  ok(add_ledger_status_counts(lib.db(), "generation", counts));
  EXPECT_EQ(counts.skipped, 1);
  EXPECT_EQ(counts.failed, 1);  // the version-3 row does not count
}

// Assets must not change in number, and each link count must grow by exactly the migrated number.
// Generation gives 7-5=2 against 3 and agents 1-2=-1 against 1; the difference has to be signed,
// or a loss would show as a huge number.
TEST(Reconciliation, FindingsComeInOrderWithSignedDifferences) {
  BackfillReport r;
  r.generation.migrated = 3;
  r.agent.migrated = 1;
  r.asset_count_before = 10;
  r.asset_count_after = 9;
  r.generation_link_count_before = 5;
  r.generation_link_count_after = 7;
  r.agent_link_count_before = 2;
  r.agent_link_count_after = 1;
  EXPECT_EQ(reconcile(r, 4),
            (std::vector<std::string>{"asset count changed 10 -> 9",
                                      "generation link delta 2 != migrated 3",
                                      "agent link delta -1 != migrated 1",
                                      "4 completed ledger sources have no matching execution "
                                      "link"}));
  // Now the numbers agree: assets stay at 10, generation links grow by 8-5=3 and agent links by
  // 3-2=1.
  r.asset_count_after = 10;
  r.generation_link_count_after = 8;
  r.agent_link_count_after = 3;
  EXPECT_TRUE(reconcile(r, 0).empty());
}

TEST(Reconciliation, ReportIsCompactInMemberOrder) {
  BackfillReport r;
  r.report_id = "01J";
  r.backfill_version = 2;
  r.generation = {3, 1, 1, 1};
  // The length is given because the text holds a NUL: 12 characters, the NUL and 7 more make 20.
  // Without it the string would end after "generation c".
  r.failures = {std::string("generation c\0x: boom", 20)};
  auto text = build_backfill_report(r);
  ASSERT_TRUE(text.has_value());
  // reportId comes before backfillVersion, so the members are not sorted by name as they are in
  // region_json above.
  EXPECT_TRUE(text->starts_with(
      R"({"reportId":"01J","backfillVersion":2,"generation":{"discovered":3,"migrated":1,)"
      R"("skipped":1,"failed":1},"agent":{"discovered":0,)"))
      << *text;
  EXPECT_NE(text->find(R"("failures":["generation c\u0000x: boom"]})"), std::string::npos);
}

// A library at schema 20 has no thread_agent_links table; the count must then be 0 and not an
// error, so that older copies can be counted before they are migrated.
TEST(Ledger, RowCountsOfMissingTablesAreZero) {
  LibraryFile lib(20);
  lib.asset("a");
  EXPECT_EQ(count_table_rows(lib.db(), CountedTable::kThreadAgentLinks).value(), 0);
  EXPECT_EQ(count_table_rows(lib.db(), CountedTable::kAssets).value(), 1);
}

}  // namespace
}  // namespace qv::core::marlinfold
