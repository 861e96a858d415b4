#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/canvas/thread_commands.h"
#include "core/marlinfold/apply.h"
#include "core/marlinfold/ledger.h"
#include "core/marlinfold/plan.h"
#include "core/marlinfold/sources.h"
#include "core/marlinfold/stable_ids.h"
#include "core/marlinfold/tool.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "support/ids.h"
#include "support/json_write.h"

namespace qv::core::marlinfold {
namespace {

constexpr std::string_view kInterrupted = "interrupted";

struct TableCounts {
  std::int64_t assets, projects, threads, nodes, edges, generation_links, agent_links;
};

Result<TableCounts> count_tables(db::Database& db) {
  TableCounts c{};
  c.assets = QV_TRY(count_table_rows(db, CountedTable::kAssets));
  c.projects = QV_TRY(count_table_rows(db, CountedTable::kProjects));
  c.threads = QV_TRY(count_table_rows(db, CountedTable::kCreativeThreads));
  c.nodes = QV_TRY(count_table_rows(db, CountedTable::kCanvasNodes));
  c.edges = QV_TRY(count_table_rows(db, CountedTable::kCanvasEdges));
  c.generation_links = QV_TRY(count_table_rows(db, CountedTable::kThreadGenerationLinks));
  c.agent_links = QV_TRY(count_table_rows(db, CountedTable::kThreadAgentLinks));
  return c;
}

std::vector<std::string> node_keys_of(const BackfillSourceSet& set, const SourceKey& k) {
  if (k.is_agent()) {
    auto it = set.agent_sources.find(k.id);
    return it == set.agent_sources.end() ? std::vector<std::string>{} : agent_node_keys(it->second);
  }
  auto it = set.generation_sources.find(k.id);
  return it == set.generation_sources.end() ? std::vector<std::string>{}
                                            : generation_node_keys(it->second);
}

std::string plan_entry(const std::unordered_map<std::string, std::string>& m,
                       const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// A source whose ledger row says "failed" may be half-drawn: a run stopped inside its apply
// leaves the row written before the apply. Its traces go before anything is counted, so that
// the link counts of this run see only this run's work.
Result<void> undo_failed_sources(db::Database& db, const BackfillSourceSet& set,
                                 const BackfillPlan& plan,
                                 const std::vector<RunOrderEntry>& order) {
  for (const auto& entry : order) {
    const SourceKey k = split_source_key(entry.key);
    auto status = QV_TRY(read_ledger_status(db, k.kind, k.id));
    if (status != "failed") continue;
    QV_TRY(undo_backfill_source(db, k.kind, k.id, plan_entry(plan.thread_by_source, entry.key),
                                node_keys_of(set, k)));
  }
  return {};
}

LedgerCounts& counts_of(BackfillReport& r, const SourceKey& k) {
  return k.is_agent() ? r.agent : r.generation;
}

// One source in run order; only ledger, link and thread failures end the run.
Result<void> run_source(db::Database& db, const BackfillSourceSet& set, const BackfillPlan& plan,
                        const std::string& key, BackfillReport& report) {
  const SourceKey k = split_source_key(key);
  LedgerCounts& counts = counts_of(report, k);
  auto status = QV_TRY(read_ledger_status(db, k.kind, k.id));
  if (status == "done" || status == "deleted") {
    ++counts.skipped;
    return {};
  }
  const LinkTable table = k.is_agent() ? LinkTable::kAgent : LinkTable::kGeneration;
  if (auto linked = QV_TRY(find_linked_thread(db, table, k.id))) {
    auto thread = QV_TRY(canvas::get_creative_thread(db, *linked));
    QV_TRY(write_backfill_ledger(db, k.kind, k.id, "done", thread_project_id(thread), *linked, {},
                                 "already projected before v2 ledger"));
    ++counts.skipped;
    return {};
  }
  ApplyTarget target{plan_entry(plan.project_by_source, key), key, k,
                     plan_entry(plan.thread_by_source, key)};
  const auto keys = node_keys_of(set, k);
  // Written first, so that a run killed inside the apply leaves a row that the next run undoes.
  // The row names the project only once it exists (a system project is made by the apply).
  QV_TRY(write_backfill_ledger(db, k.kind, k.id, "failed",
                               QV_TRY(existing_project_id(db, target.project_id)), std::nullopt, {},
                               std::string(kInterrupted)));
  auto nodes = apply_backfill_source(db, set, plan, target);
  if (nodes) {
    QV_TRY(write_backfill_ledger(db, k.kind, k.id, "done", target.project_id, target.thread_id,
                                 *nodes, std::nullopt));
    ++counts.migrated;
    return {};
  }
  const std::string message = k.kind + " " + k.id + ": " + format_app_error(nodes.error());
  (void)undo_backfill_source(db, k.kind, k.id, target.thread_id, keys);
  QV_TRY(write_backfill_ledger(db, k.kind, k.id, "failed",
                               QV_TRY(existing_project_id(db, target.project_id)), std::nullopt, {},
                               message));
  report.failures.push_back(message);
  ++counts.failed;
  return {};
}

// Sources are drawn in batches, each one transaction: a source takes a few writes of its own,
// and a sync for each would cost more than the drawing. A run killed inside a batch leaves the
// ledger and the canvas as they were at the batch's start, which the next run resumes from; the
// failed-first ledger row still marks a source whose apply failed within its batch.
constexpr std::size_t kSourcesPerCommit = 64;

class SourceBatch {
 public:
  explicit SourceBatch(db::Database& db) : db_(db) {}
  SourceBatch(const SourceBatch&) = delete;
  SourceBatch& operator=(const SourceBatch&) = delete;
  ~SourceBatch() {
    if (open_) (void)execute("ROLLBACK");
  }
  // Begins a batch when none is open; commits it once it holds kSourcesPerCommit sources.
  Result<void> before_source() {
    if (!open_) {
      QV_TRY(execute("BEGIN IMMEDIATE"));
      open_ = true;
      count_ = 0;
    }
    return {};
  }
  Result<void> after_source() { return ++count_ >= kSourcesPerCommit ? commit() : Result<void>{}; }
  Result<void> commit() {
    if (!open_) return {};
    open_ = false;
    return execute("COMMIT");
  }

 private:
  // Plain statements, not a Tx: the batch stays open across the many locks its sources take.
  Result<void> execute(std::string_view sql) {
    auto conn = db_.lock();
    return conn.execute_batch(sql);
  }
  db::Database& db_;
  bool open_ = false;
  std::size_t count_ = 0;
};

Result<std::string> run_backfill(db::Database& db) {
  QV_TRY(db::make_connection_defensive(db));
  QV_TRY(db::migrate_database(db));
  // The indexes and edge trigger its many inserts lean on, as the program has them.
  QV_TRY(db::install_speed_support(db));
  const BackfillSourceSet set = QV_TRY(collect_backfill_sources(db));
  const BackfillPlan plan = plan_backfill_projects(set);
  std::vector<RunOrderEntry> order = list_sources_in_run_order(set);
  std::sort(order.begin(), order.end());
  QV_TRY(undo_failed_sources(db, set, plan, order));

  const TableCounts before = QV_TRY(count_tables(db));
  BackfillReport report;
  report.report_id = ids::new_ulid(db.clock());
  report.backfill_version = kBackfillVersion;
  report.generation.discovered = static_cast<std::int64_t>(set.generation_sources.size());
  report.agent.discovered = static_cast<std::int64_t>(set.agent_sources.size());
  report.deterministic_correlations = plan.correlation_count;
  report.deterministic_merges = plan.merge_count;
  SourceBatch batch(db);
  for (const auto& entry : order) {
    QV_TRY(batch.before_source());
    QV_TRY(run_source(db, set, plan, entry.key, report));
    QV_TRY(batch.after_source());
  }
  QV_TRY(batch.commit());
  const TableCounts after = QV_TRY(count_tables(db));

  report.asset_count_before = before.assets;
  report.asset_count_after = after.assets;
  report.project_count_before = before.projects;
  report.project_count_after = after.projects;
  report.thread_count_before = before.threads;
  report.thread_count_after = after.threads;
  report.node_count_before = before.nodes;
  report.node_count_after = after.nodes;
  report.edge_count_before = before.edges;
  report.edge_count_after = after.edges;
  report.generation_link_count_before = before.generation_links;
  report.generation_link_count_after = after.generation_links;
  report.agent_link_count_before = before.agent_links;
  report.agent_link_count_after = after.agent_links;
  report.unexplained_differences = reconcile(report, QV_TRY(count_unreconciled_sources(db)));

  const std::string payload = QV_TRY(build_backfill_report(report));
  QV_TRY(store_backfill_report(db, report, payload, db.clock().unix_seconds()));
  if (!report.unexplained_differences.empty()) {
    std::string joined;
    for (const auto& d : report.unexplained_differences) {
      if (!joined.empty()) joined += "; ";
      joined += d;
    }
    return fail(
        AppError::other("PB5 reconciliation failed (report " + report.report_id + "): " + joined));
  }
  auto pretty = json::write_pretty(json::write_json(report));
  if (!pretty) return fail(AppError::other("json: " + pretty.error()));
  return std::move(*pretty);
}

}  // namespace

std::expected<CopyRunLock, std::string> lock_copy_for_run(const std::filesystem::path& db_file) {
  const auto failed = [&](int err) {
    return std::unexpected("无法锁定数据库 " + db_file.string() + ": " + std::strerror(err));
  };
  UniqueFd fd(::open(db_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failed(errno);
  // flock, not fcntl: SQLite's own record locks on the file are of the other kind and neither
  // sees nor disturbs this one.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(std::string(kCopyInUse));
    return failed(errno);
  }
  return CopyRunLock(std::move(fd));
}

ToolResult run_copy(const std::string& path) {
  auto canonical = locate_database_file(path);
  if (!canonical) return std::unexpected(canonical.error());
  if (!in_copy_folder(canonical->parent_path())) {
    return std::unexpected("拒绝迁移：run-copy 只接受 marlinfold-copy-* 演练目录中的数据库副本");
  }
  // Two runs on one copy would each draw sources the other marks: held until the end.
  auto lock = lock_copy_for_run(*canonical);
  if (!lock) return std::unexpected(lock.error());
  auto db = db::open_database(*canonical);
  if (!db) return std::unexpected(format_app_error(db.error()));
  // Each card and edge insert journals the pages it touches so that its triggers can undo it
  // alone; on disk that was hundreds of small writes per source, most of a run's time.
  if (auto memory = db->lock().execute_batch("PRAGMA temp_store = MEMORY;"); !memory) {
    return std::unexpected(format_app_error(memory.error()));
  }
  auto result = run_backfill(*db);
  if (!result) return std::unexpected(format_app_error(result.error()));
  return std::move(*result);
}

}  // namespace qv::core::marlinfold
