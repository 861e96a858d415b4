/*
 * Reads and writes the back-fill's bookkeeping through SQL on the library database. While sources
 * are processed, a ledger row is upserted per source, with a bounding box computed from the canvas
 * nodes it is tied to, and small look-ups tell whether a source already has a status, a linked
 * thread or a project row. Around a run, table counts go into a BackfillReport, which reconcile
 * compares with the number of migrated sources before the report is turned into JSON and stored.
 * Ledger queries are bound to kBackfillVersion, so rows of another version are neither seen nor
 * overwritten. Functions that touch the database lock it themselves, so one that calls another
 * does so before taking its own lock.
 */
#include "core/marlinfold/ledger.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/marlinfold/sources.h"
#include "db/row_read.h"
#include "support/json_write.h"

namespace qv::core::marlinfold {
namespace {

// Indexed by the numeric value of CountedTable, so the order must match the enumerators:
// kCanvasNodes is 3 and picks "canvas_nodes". A table added in the middle of one list must go to
// the same place in the other, or counts are silently taken from the wrong table.
constexpr std::array<std::string_view, 9> kCountedTableNames = {"assets",
                                                                "projects",
                                                                "creative_threads",
                                                                "canvas_nodes",
                                                                "canvas_edges",
                                                                "thread_generation_links",
                                                                "thread_agent_links",
                                                                "generation_conversations",
                                                                "cloud_agent_runs"};

}  // namespace

std::string_view counted_table_name(CountedTable table) {
  return kCountedTableNames[static_cast<std::size_t>(table)];
}

Result<std::optional<std::string>> ledger_region(db::Database& db,
                                                 const std::vector<std::string>& node_ids) {
  if (node_ids.empty()) return std::nullopt;
  // The box starts inside out, so the first node found replaces all four limits. Nodes at (0,0)
  // sized 100x50 and at (200,10) sized 40x40 give right 240 and bottom 50, hence width 240 and
  // height 50.
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = min_x;
  double max_right = -min_x;
  double max_bottom = -min_x;
  std::int64_t found = 0;
  auto conn = db.lock();
  for (const auto& id : node_ids) {
    auto st = QV_TRY(conn.prepare_cached("SELECT x,y,width,height FROM canvas_nodes WHERE id=?1"));
    st.bind(1, id);
    // The count grows per id and not per distinct node: an id listed twice raises nodeCount by two
    // but leaves the box as it is.
    if (!QV_TRY(st.step())) continue;
    const double x = QV_TRY(db::read_real(st, 0));
    const double y = QV_TRY(db::read_real(st, 1));
    const double w = QV_TRY(db::read_real(st, 2));
    const double h = QV_TRY(db::read_real(st, 3));
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
    max_right = std::max(max_right, x + w);
    max_bottom = std::max(max_bottom, y + h);
    ++found;
  }
  // Without this exit the limits would still be infinite, and JSON has no number for infinity.
  if (found == 0) return std::nullopt;
  nlohmann::ordered_json region;
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // stored text.
  region["height"] = max_bottom - min_y;
  region["nodeCount"] = found;
  region["width"] = max_right - min_x;
  region["x"] = min_x;
  region["y"] = min_y;
  auto text = json::write_compact(region);
  if (!text) return fail(AppError::other("json: " + text.error()));
  return std::move(*text);
}

Result<void> write_backfill_ledger(db::Database& db, std::string_view kind,
                                   std::string_view source_id, std::string_view status,
                                   const std::optional<std::string>& project_id,
                                   const std::optional<std::string>& thread_id,
                                   const std::vector<std::string>& node_ids,
                                   const std::optional<std::string>& diagnostic) {
  const std::int64_t now = db.clock().unix_seconds();
  // The region is read before the lock is taken below because ledger_region takes the lock itself.
  // An error there returns before the ledger row is touched.
  const auto region = QV_TRY(ledger_region(db, node_ids));
  auto conn = db.lock();
  // The conflict target needs a unique index over version, kind and source id. ?9 fills both times
  // on insert, while the update list leaves out created_at, so a rewritten row keeps its first
  // creation time. All other values are replaced, not merged: a later write without a diagnostic
  // clears the earlier one.
  QV_TRY(conn.execute(
      "INSERT INTO marlinfold_sources (backfill_version,source_kind,source_id,status,project_id,"
      "thread_id,region_json,diagnostic,created_at,updated_at) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?9) ON CONFLICT(backfill_version,source_kind,source_id) DO "
      "UPDATE SET status=excluded.status,project_id=excluded.project_id,"
      "thread_id=excluded.thread_id,region_json=excluded.region_json,"
      "diagnostic=excluded.diagnostic,updated_at=excluded.updated_at",
      kBackfillVersion, kind, source_id, status, project_id, thread_id, region, diagnostic, now));
  return {};
}

Result<std::optional<std::string>> read_ledger_status(db::Database& db, std::string_view kind,
                                                      std::string_view source_id) {
  auto conn = db.lock();
  return db::query_first(
      conn,
      "SELECT status FROM marlinfold_sources WHERE backfill_version=?1 AND source_kind=?2 AND "
      "source_id=?3",
      [](const db::Statement& s) { return db::read_text(s, 0); }, kBackfillVersion, kind,
      source_id);
}

Result<std::optional<std::string>> find_linked_thread(db::Database& db, LinkTable table,
                                                      std::string_view key) {
  // Both statements take one key and return one text column, so the same binding and row reader
  // serve either table.
  const std::string_view sql =
      table == LinkTable::kGeneration
          ? "SELECT thread_id FROM thread_generation_links WHERE generation_conversation_id=?1"
          : "SELECT thread_id FROM thread_agent_links WHERE run_id=?1";
  auto conn = db.lock();
  return db::query_first(
      conn, sql, [](const db::Statement& s) { return db::read_text(s, 0); }, key);
}

Result<std::optional<std::string>> existing_project_id(db::Database& db,
                                                       const std::string& project_id) {
  auto conn = db.lock();
  // SELECT EXISTS yields one row holding 0 or 1 even when the project is absent, so a missing
  // project is a normal result and not an error.
  if (!QV_TRY(conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)",
                                     project_id))) {
    return std::nullopt;
  }
  return project_id;
}

std::optional<std::string> thread_project_id(const std::optional<canvas::CreativeThread>& thread) {
  if (!thread) return std::nullopt;
  return thread->project_id;
}

Result<std::int64_t> count_table_rows(db::Database& db, CountedTable table) {
  const std::string name(counted_table_name(table));
  auto conn = db.lock();
  // Counting in a table that does not exist would fail when the statement is prepared; an older
  // library therefore reports zero here. The name is joined into the SQL because a table name
  // cannot be a bound parameter, which is why it must come from the fixed list.
  if (!QV_TRY(db::table_exists(conn, name))) return 0;
  return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM " + name);
}

Result<std::int64_t> count_unreconciled_sources(db::Database& db) {
  auto conn = db.lock();
  // The link must match on thread as well as source: a row naming thread A whose link points to
  // thread B is counted. A "done" row with a NULL thread_id is counted too, since comparing with
  // NULL never matches. Kinds other than 'generation' and 'agent' are not checked.
  return conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM marlinfold_sources s WHERE s.backfill_version=?1 AND "
      "s.status='done' AND ((s.source_kind='generation' AND NOT EXISTS(SELECT 1 FROM "
      "thread_generation_links l WHERE l.generation_conversation_id=s.source_id AND "
      "l.thread_id=s.thread_id)) OR (s.source_kind='agent' AND NOT EXISTS(SELECT 1 FROM "
      "thread_agent_links l WHERE l.run_id=s.source_id AND l.thread_id=s.thread_id)))",
      kBackfillVersion);
}

Result<void> add_ledger_status_counts(db::Database& db, std::string_view kind,
                                      LedgerCounts& counts) {
  auto conn = db.lock();
  if (!QV_TRY(db::table_exists(conn, "marlinfold_sources"))) return {};
  // The rows are gathered in full before any counter changes, so a failed read leaves the caller's
  // counts as they were.
  auto rows = QV_TRY(db::query_rows(
      conn,
      "SELECT status,COUNT(*) FROM marlinfold_sources WHERE backfill_version=?1 AND "
      "source_kind=?2 GROUP BY status",
      [](const db::Statement& s) -> Result<std::pair<std::string, std::int64_t>> {
        return std::pair{QV_TRY(db::read_text(s, 0)), QV_TRY(db::read_i64(s, 1))};
      },
      kBackfillVersion, kind));
  for (const auto& [status, n] : rows) {
    // Statuses not named here are ignored. With 5 "done", 2 "deleted" and 1 "failed" row, skipped
    // grows by 7 and failed by 1; discovered and migrated stay untouched.
    if (status == "done" || status == "deleted") counts.skipped += n;
    if (status == "failed") counts.failed += n;
  }
  return {};
}

// An empty result means nothing was found to object to. Only assets and the two link tables are
// compared; changes in project, thread, node and edge counts raise no finding.
std::vector<std::string> reconcile(const BackfillReport& r, std::int64_t unreconciled) {
  std::vector<std::string> out;
  if (r.asset_count_after != r.asset_count_before) {
    out.push_back("asset count changed " + std::to_string(r.asset_count_before) + " -> " +
                  std::to_string(r.asset_count_after));
  }
  // Each migrated source must account for exactly one new link. Going from 10 to 13 links with 3
  // migrated passes; with 4 migrated it yields "link delta 3 != migrated 4" after the label.
  auto link_delta = [&](std::string_view label, std::int64_t before, std::int64_t after,
                        std::int64_t migrated) {
    if (after - before == migrated) return;
    out.push_back(std::string(label) + " link delta " + std::to_string(after - before) +
                  " != migrated " + std::to_string(migrated));
  };
  link_delta("generation", r.generation_link_count_before, r.generation_link_count_after,
             r.generation.migrated);
  link_delta("agent", r.agent_link_count_before, r.agent_link_count_after, r.agent.migrated);
  if (unreconciled > 0) {
    out.push_back(std::to_string(unreconciled) +
                  " completed ledger sources have no matching execution link");
  }
  return out;
}

Result<std::string> build_backfill_report(const BackfillReport& report) {
  auto text = json::write_json_text(report);
  if (!text) return fail(AppError::other("json: " + text.error()));
  return std::move(*text);
}

Result<void> store_backfill_report(db::Database& db, const BackfillReport& report,
                                   std::string_view payload, std::int64_t now) {
  auto conn = db.lock();
  // Only the id is taken from the report; the version column comes from kBackfillVersion and the
  // payload is stored as passed, so the caller must pass the text built from this same report.
  QV_TRY(conn.execute(
      "INSERT INTO marlinfold_reports (id,backfill_version,payload_json,created_at) VALUES "
      "(?1,?2,?3,?4)",
      report.report_id, kBackfillVersion, payload, now));
  return {};
}

}  // namespace qv::core::marlinfold
