/*
 * Shows what a back-fill of a library would do, as indented JSON, without carrying it out. The
 * database file is located and opened, its sources are collected and planned, and the plan's
 * totals are put beside live table counts, ledger status counts and a label for the schema's
 * state. Sources are also grouped by the project they name themselves, which differs from the
 * planned canvases, where unscoped sources sit in system projects. Any failing step ends the
 * preview with an error text instead of a partial report.
 */
#include <map>
#include <optional>

#include "core/marlinfold/ledger.h"
#include "core/marlinfold/plan.h"
#include "core/marlinfold/sources.h"
#include "core/marlinfold/tool.h"
#include "support/json_write.h"

namespace qv::core::marlinfold {
namespace {

// One row per project named by sources, with node estimates from the same function the planner
// uses. An empty project_id stands for the sources that name no project, which the plan later
// assigns to system projects.
struct SourceDistributionEntry {
  std::optional<std::string> project_id;
  std::int64_t generation_sources = 0;
  std::int64_t agent_sources = 0;
  std::uint64_t estimated_nodes = 0;
  using R = SourceDistributionEntry;
  static constexpr auto json_record =
      json::record({.name = "SourceDistributionEntry"}, json::field("projectId", &R::project_id),
                   json::field("generationSources", &R::generation_sources),
                   json::field("agentSources", &R::agent_sources),
                   json::field("estimatedNodes", &R::estimated_nodes));
};

// Mixes two kinds of figures: asset, conversation, run and existing project counts are rows in the
// database now, while target, estimated and deterministic figures come from the plan. In the two
// LedgerCounts, migrated stays 0, because a preview moves nothing.
struct PreviewReport {
  std::int64_t backfill_version = kBackfillVersion;
  std::int64_t schema_version = 0;
  std::string migration_lineage;
  bool has_unpublished_creative_sessions = false;
  bool has_project_canvases = false;
  LedgerCounts generation;
  LedgerCounts agent;
  std::int64_t asset_count = 0;
  std::int64_t generation_conversation_count = 0;
  std::int64_t agent_run_count = 0;
  std::int64_t existing_project_count = 0;
  std::uint64_t target_project_count = 0;
  std::uint64_t target_thread_count = 0;
  std::uint64_t estimated_node_count = 0;
  std::uint64_t deterministic_correlations = 0;
  std::uint64_t deterministic_merges = 0;
  std::string unscoped_shard_rule;
  std::vector<SourceDistributionEntry> project_source_distribution;
  std::vector<CanvasEstimate> canvases;
  using R = PreviewReport;
  static constexpr auto json_record = json::record(
      {.name = "PreviewReport"}, json::field("backfillVersion", &R::backfill_version),
      json::field("schemaVersion", &R::schema_version),
      json::field("migrationLineage", &R::migration_lineage),
      json::field("hasUnpublishedCreativeSessions", &R::has_unpublished_creative_sessions),
      json::field("hasProjectCanvases", &R::has_project_canvases),
      json::field("generation", &R::generation), json::field("agent", &R::agent),
      json::field("assetCount", &R::asset_count),
      json::field("generationConversationCount", &R::generation_conversation_count),
      json::field("agentRunCount", &R::agent_run_count),
      json::field("existingProjectCount", &R::existing_project_count),
      json::field("targetProjectCount", &R::target_project_count),
      json::field("targetThreadCount", &R::target_thread_count),
      json::field("estimatedNodeCount", &R::estimated_node_count),
      json::field("deterministicCorrelations", &R::deterministic_correlations),
      json::field("deterministicMerges", &R::deterministic_merges),
      json::field("unscopedShardRule", &R::unscoped_shard_rule),
      json::field("projectSourceDistribution", &R::project_source_distribution),
      json::field("canvases", &R::canvases));
};

std::string migration_lineage(bool creative_sessions, bool project_canvases, std::int64_t version) {
  // The order of the tests matters. A creative_sessions table decides the label even if
  // project_canvases exists or the version is low, and the version counts only when neither table
  // is there. So version 20 without both tables is "formal-v20-or-earlier", and version 22 without
  // both is "unknown-incompatible".
  if (creative_sessions) return "unpublished-canvas-session-v21-v23; rebuild from v20 backup";
  if (project_canvases) return "project-canvas-v21-v23";
  if (version < 21) return "formal-v20-or-earlier";
  return "unknown-incompatible";
}

// Sources grouped by the project they name; the group without a project sorts first.
std::vector<SourceDistributionEntry> source_distribution(const BackfillSourceSet& set) {
  // An empty optional orders before any value, which puts the unscoped group at the front; the
  // remaining groups follow by project id, so the output order is stable.
  std::map<std::optional<std::string>, SourceDistributionEntry> by_project;
  auto entry = [&](const std::optional<std::string>& project) -> SourceDistributionEntry& {
    // Creates the group on first use. Setting project_id again on later visits stores the same
    // value, so no separate check for a new entry is needed.
    auto& e = by_project[project];
    e.project_id = project;
    return e;
  };
  for (const auto& [id, source] : set.generation_sources) {
    auto& e = entry(source.project_id);
    e.generation_sources += 1;
    e.estimated_nodes += estimate_source_nodes(set, generation_key(id));
  }
  for (const auto& [id, run] : set.agent_sources) {
    auto& e = entry(run.project_id);
    e.agent_sources += 1;
    e.estimated_nodes += estimate_source_nodes(set, agent_key(id));
  }
  std::vector<SourceDistributionEntry> out;
  // The entries can be moved out because the map is dropped on return; its keys are no longer
  // needed, as each entry carries its own project id.
  for (auto& [_, e] : by_project) out.push_back(std::move(e));
  return out;
}

Result<PreviewReport> build_preview(db::Database& db) {
  // The plan is computed from this one collected set, and the distribution below uses the same
  // set, so both describe the same sources.
  const BackfillSourceSet set = QV_TRY(collect_backfill_sources(db));
  const BackfillPlan plan = plan_backfill_projects(set);
  PreviewReport r;
  {
    // The inner block ends the lock's scope before the count helpers below run, since each of them
    // takes the lock itself.
    auto conn = db.lock();
    r.schema_version = QV_TRY(conn.query_value<std::int64_t>("PRAGMA user_version"));
    r.has_unpublished_creative_sessions = QV_TRY(db::table_exists(conn, "creative_sessions"));
    r.has_project_canvases = QV_TRY(db::table_exists(conn, "project_canvases"));
  }
  r.asset_count = QV_TRY(count_table_rows(db, CountedTable::kAssets));
  r.generation_conversation_count =
      QV_TRY(count_table_rows(db, CountedTable::kGenerationConversations));
  r.agent_run_count = QV_TRY(count_table_rows(db, CountedTable::kCloudAgentRuns));
  r.existing_project_count = QV_TRY(count_table_rows(db, CountedTable::kProjects));
  // Needs both table flags and the schema version, so it must come after the block that reads
  // them.
  r.migration_lineage = migration_lineage(r.has_unpublished_creative_sessions,
                                          r.has_project_canvases, r.schema_version);
  r.generation.discovered = static_cast<std::int64_t>(set.generation_sources.size());
  r.agent.discovered = static_cast<std::int64_t>(set.agent_sources.size());
  // Adds skipped and failed from the ledger of earlier runs and leaves discovered alone. A library
  // without a ledger table keeps both at zero.
  QV_TRY(add_ledger_status_counts(db, kGenerationKind, r.generation));
  QV_TRY(add_ledger_status_counts(db, kAgentKind, r.agent));
  r.project_source_distribution = source_distribution(set);
  // Walks the projects that received at least one source, not project_names, which can also hold
  // projects with nothing to place. The canvases thus match target_project_count and come out
  // sorted by project id.
  for (const auto& [project, _] : plan.source_count_by_project) {
    r.canvases.push_back(estimate_project_canvas(plan, project));
  }
  r.target_project_count = plan.source_count_by_project.size();
  for (const auto& [_, threads] : plan.threads_by_project) r.target_thread_count += threads.size();
  // Sums the per-project estimates, so the total equals the sum of estimated_nodes over the
  // canvases listed above.
  for (const auto& [_, n] : plan.estimated_nodes_by_project) r.estimated_node_count += n;
  r.deterministic_correlations = plan.correlation_count;
  r.deterministic_merges = plan.merge_count;
  r.unscoped_shard_rule = plan.unscoped_shard_rule;
  return r;
}

}  // namespace

ToolResult preview_library(const std::string& path) {
  auto canonical = locate_database_file(path);
  // This error is passed on as it is, whereas errors from opening and building are AppErrors that
  // must first be formatted into text.
  if (!canonical) return std::unexpected(canonical.error());
  auto db = open_library_db(*canonical);
  if (!db) return std::unexpected(format_app_error(db.error()));
  auto report = build_preview(*db);
  if (!report) return std::unexpected(format_app_error(report.error()));
  // Works in two steps: the report becomes a JSON value through its json_record, and that value is
  // then written with indentation, unlike the compact text of a stored run report.
  auto text = json::write_pretty(json::write_json(*report));
  if (!text) return std::unexpected("json: " + text.error());
  return std::move(*text);
}

}  // namespace qv::core::marlinfold
