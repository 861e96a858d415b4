// What the back-fill records in the library it works on: the per-source ledger
// (`marlinfold_sources`), the run reports (`marlinfold_reports`), the per-kind counters and the
// reconciliation that decides whether a run is accepted. Each operation takes the database lock
// for its own statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/canvas/records.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::marlinfold {

struct LedgerCounts {
  std::int64_t discovered = 0;
  std::int64_t migrated = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  using R = LedgerCounts;
  static constexpr auto json_record =
      json::record({.name = "LedgerCounts"}, json::field("discovered", &R::discovered),
                   json::field("migrated", &R::migrated), json::field("skipped", &R::skipped),
                   json::field("failed", &R::failed));
};

struct BackfillReport {
  std::string report_id;
  std::int64_t backfill_version = 0;
  LedgerCounts generation;
  LedgerCounts agent;
  std::int64_t asset_count_before = 0, asset_count_after = 0;
  std::int64_t project_count_before = 0, project_count_after = 0;
  std::int64_t thread_count_before = 0, thread_count_after = 0;
  std::int64_t node_count_before = 0, node_count_after = 0;
  std::int64_t edge_count_before = 0, edge_count_after = 0;
  std::int64_t generation_link_count_before = 0, generation_link_count_after = 0;
  std::int64_t agent_link_count_before = 0, agent_link_count_after = 0;
  std::int64_t asset_copies = 0;
  std::uint64_t deterministic_correlations = 0;
  std::uint64_t deterministic_merges = 0;
  std::vector<std::string> unexplained_differences;
  std::vector<std::string> failures;
  using R = BackfillReport;
  static constexpr auto json_record =
      json::record({.name = "BackfillReport"}, json::field("reportId", &R::report_id),
                   json::field("backfillVersion", &R::backfill_version),
                   json::field("generation", &R::generation), json::field("agent", &R::agent),
                   json::field("assetCountBefore", &R::asset_count_before),
                   json::field("assetCountAfter", &R::asset_count_after),
                   json::field("projectCountBefore", &R::project_count_before),
                   json::field("projectCountAfter", &R::project_count_after),
                   json::field("threadCountBefore", &R::thread_count_before),
                   json::field("threadCountAfter", &R::thread_count_after),
                   json::field("nodeCountBefore", &R::node_count_before),
                   json::field("nodeCountAfter", &R::node_count_after),
                   json::field("edgeCountBefore", &R::edge_count_before),
                   json::field("edgeCountAfter", &R::edge_count_after),
                   json::field("generationLinkCountBefore", &R::generation_link_count_before),
                   json::field("generationLinkCountAfter", &R::generation_link_count_after),
                   json::field("agentLinkCountBefore", &R::agent_link_count_before),
                   json::field("agentLinkCountAfter", &R::agent_link_count_after),
                   json::field("assetCopies", &R::asset_copies),
                   json::field("deterministicCorrelations", &R::deterministic_correlations),
                   json::field("deterministicMerges", &R::deterministic_merges),
                   json::field("unexplainedDifferences", &R::unexplained_differences),
                   json::field("failures", &R::failures));
};

// The tables whose rows the tool counts; their names come only from here.
enum class CountedTable {
  kAssets,
  kProjects,
  kCreativeThreads,
  kCanvasNodes,
  kCanvasEdges,
  kThreadGenerationLinks,
  kThreadAgentLinks,
  kGenerationConversations,
  kCloudAgentRuns,
};
std::string_view counted_table_name(CountedTable table);

// The link tables a source can already be linked to a thread through.
enum class LinkTable { kGeneration, kAgent };

// Inserts or updates the source's row; the region comes from the given node ids (ids without a
// row are passed over; none found: NULL). A failing region read writes nothing.
Result<void> write_backfill_ledger(db::Database& db, std::string_view kind,
                                   std::string_view source_id, std::string_view status,
                                   const std::optional<std::string>& project_id,
                                   const std::optional<std::string>& thread_id,
                                   const std::vector<std::string>& node_ids,
                                   const std::optional<std::string>& diagnostic);
// The compact region text of the nodes, or nothing when none of them exists.
Result<std::optional<std::string>> ledger_region(db::Database& db,
                                                 const std::vector<std::string>& node_ids);
Result<std::optional<std::string>> read_ledger_status(db::Database& db, std::string_view kind,
                                                      std::string_view source_id);
Result<std::optional<std::string>> find_linked_thread(db::Database& db, LinkTable table,
                                                      std::string_view key);
// The id when a project row has it; nothing otherwise (a system project not made yet).
Result<std::optional<std::string>> existing_project_id(db::Database& db,
                                                       const std::string& project_id);
std::optional<std::string> thread_project_id(const std::optional<canvas::CreativeThread>& thread);
// 0 without the table.
Result<std::int64_t> count_table_rows(db::Database& db, CountedTable table);
// "done" rows whose link table does not pair the source with the thread the row names.
Result<std::int64_t> count_unreconciled_sources(db::Database& db);
// Adds the ledger's "done"/"deleted" rows of the kind to `skipped`, "failed" ones to `failed`
// (a preview's counts). Nothing without the ledger table.
Result<void> add_ledger_status_counts(db::Database& db, std::string_view kind,
                                      LedgerCounts& counts);

// The findings that make a run unaccepted, in order; `unreconciled` is count_unreconciled_sources.
std::vector<std::string> reconcile(const BackfillReport& report, std::int64_t unreconciled);

// Compact JSON, members in declaration order.
Result<std::string> build_backfill_report(const BackfillReport& report);
// Inserts the report row with that payload.
Result<void> store_backfill_report(db::Database& db, const BackfillReport& report,
                                   std::string_view payload, std::int64_t now);

}  // namespace qv::core::marlinfold
