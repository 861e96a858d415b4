#include "db/query_support.h"

#include <gtest/gtest.h>

#include <string>

#include "db/migrations.h"
#include "db/search_index_rows.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

using test::count;
using test::ScratchDir;

std::string plan(Database& db, const std::string& sql) {
  auto conn = db.lock();
  std::string out;
  auto rows =
      conn.query_all("EXPLAIN QUERY PLAN " + sql, [](const Statement& s) { return s.get_text(3); });
  for (const auto& r : rows.value()) out += r + "\n";
  return out;
}

// Reads that a 100k-asset library makes per file or per page: each must reach its rows through
// an index, never by walking the table or sorting it afterwards.
TEST(QuerySupport, ReadsAtScaleAreAnsweredFromAnIndex) {
  ScratchDir dir;
  auto db = open_library_database(dir / "library.db").value();
  struct Case {
    const char* sql;
    const char* index;
    // Sorts only the few rows its index search found.
    bool sorts_found_rows = false;
  };
  for (const Case& c : {
           Case{"SELECT id, store_path FROM assets WHERE size=?1 AND store_path IS NOT NULL AND id "
                "NOT IN (SELECT asset_id FROM external_assets)",
                "qv_assets_size"},
           Case{"SELECT id FROM canvas_nodes WHERE project_id=?1 ORDER BY z_index, created_at, id",
                "qv_canvas_nodes_order"},
           Case{"SELECT id FROM canvas_edges WHERE project_id=?1 ORDER BY created_at, ordinal, id",
                "qv_canvas_edges_order"},
           Case{"SELECT COUNT(*) FROM assets WHERE library_hidden = 0", "qv_assets_visible_order"},
           Case{"SELECT id FROM assets WHERE store_path IN (?1, ?2, ?3)", "idx_assets_store_path"},
           Case{"SELECT MAX(x + width) FROM canvas_nodes WHERE project_id=?1 AND hidden_at IS NULL",
                "idx_canvas_nodes_right_edge"},
           Case{"SELECT MAX(z_index) FROM canvas_nodes WHERE project_id=?1 AND hidden_at IS NULL",
                "idx_canvas_nodes_project_visible"},
           Case{"SELECT from_node_id FROM canvas_edges WHERE to_node_id=?1", "idx_canvas_edges_to"},
           // the card that already shows a turn's reference picture, and whether the thread
           // shows it as an output, asked per reference of every turn a back-fill draws
           Case{"SELECT n.id FROM assets a CROSS JOIN canvas_nodes n ON n.asset_id=a.id WHERE "
                "a.store_path=?2 AND n.project_id=?1 AND n.kind='asset' AND n.hidden_at IS NULL "
                "ORDER BY n.created_at,n.id LIMIT 1",
                "idx_canvas_nodes_asset (asset_id=? AND project_id=?)", true},
           Case{
               "SELECT EXISTS(SELECT 1 FROM assets a JOIN canvas_nodes n ON n.asset_id=a.id WHERE "
               "a.store_path=?1 AND n.thread_id=?2 AND n.role IN ('output','intermediate','final') "
               "AND n.hidden_at IS NULL)",
               "idx_canvas_nodes_asset"},
           // whether a label has examples, asked per label of the label list
           Case{"SELECT EXISTS(SELECT 1 FROM asset_tags m WHERE m.tag_id=?1 AND "
                "m.origin='manual')",
                "qv_asset_tags_manual"},
           Case{"SELECT EXISTS(SELECT 1 FROM local_tag_rejections r WHERE r.tag_id=?1)",
                "qv_local_tag_rejections_tag"},
           // the newest page of cloud Agent runs: a scan walks every run's snapshot pages
           Case{"SELECT run_id, snapshot_json FROM cloud_agent_runs ORDER BY created_at DESC, "
                "rowid DESC LIMIT ?1",
                "qv_cloud_agent_runs_created"},
       }) {
    const auto p = plan(*db, c.sql);
    EXPECT_NE(p.find(c.index), std::string::npos) << c.sql << "\n" << p;
    if (c.sorts_found_rows) {
      EXPECT_EQ(p.find("SCAN "), std::string::npos) << c.sql << "\n" << p;
    } else {
      EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << c.sql << "\n" << p;
    }
  }
  EXPECT_EQ(count(*db, "PRAGMA user_version"), kSchemaVersion);
}

// Statements of the schema's triggers and of the history, written out as they stand there: each
// step must be one index search, so that one edge into a long chain costs the chain and not its
// square, and one session's history does not read every generation record.
TEST(QuerySupport, TriggerReadsAreAnsweredFromAnIndex) {
  ScratchDir dir;
  auto db = open_library_database(dir / "library.db").value();
  struct Case {
    const char* sql;
    const char* index;
  };
  for (const Case& c : {
           // the recursive step of canvas_edges_validate_insert
           Case{"WITH RECURSIVE reach(id) AS (SELECT ?2 UNION SELECT e.to_node_id FROM "
                "canvas_edges e JOIN reach r ON e.from_node_id = r.id WHERE e.project_id = ?1) "
                "SELECT id FROM reach",
                "COVERING INDEX idx_canvas_edges_reach (project_id=? AND from_node_id=?)"},
           // a session's generation records, as the history finds them
           Case{"SELECT an.payload FROM analyses an JOIN assets a ON a.id = an.asset_id WHERE "
                "an.kind = 'generation_meta' AND (an.id IN (SELECT analysis_id FROM "
                "generation_record_sessions WHERE session_id = ?1) OR an.id IS NULL) AND CASE "
                "WHEN json_valid(an.payload) THEN json_extract(an.payload, '$.session_id') END = "
                "?1 ORDER BY an.created_at ASC, an.id ASC",
                "INDEX idx_generation_record_sessions_session (session_id=?)"},
       }) {
    const auto p = plan(*db, c.sql);
    EXPECT_NE(p.find(c.index), std::string::npos) << c.sql << "\n" << p;
  }
}

}  // namespace
}  // namespace qv::db
