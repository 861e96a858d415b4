// Where every source goes, decided from the source set alone and the same on every run: its
// target project (its own, or a system project for unscoped work), its creative thread (shared
// by sources that used each other's outputs) and the order in which sources run.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/marlinfold/sources.h"
#include "support/json_record.h"

namespace qv::core::marlinfold {

inline constexpr std::uint64_t kUnscopedNodeLimit = 1000;
inline constexpr std::string_view kSystemProjectId = "system-unarchived-creations";
inline constexpr std::string_view kSystemProjectTitle = "未归档创作";

struct BackfillPlan {
  std::string unscoped_shard_rule;
  std::unordered_map<std::string, std::string> project_by_source;
  std::unordered_map<std::string, std::string> thread_by_source;
  // The inverse of thread_by_source, each list in set order.
  std::unordered_map<std::string, std::vector<std::string>> sources_by_thread;
  std::map<std::string, std::string> project_names;
  std::uint64_t correlation_count = 0;
  std::uint64_t merge_count = 0;
  std::map<std::string, std::uint64_t> estimated_nodes_by_project;
  std::map<std::string, std::uint64_t> source_count_by_project;
  std::map<std::string, std::set<std::string>> threads_by_project;
};

// Pure: reads no database, cannot fail.
BackfillPlan plan_backfill_projects(const BackfillSourceSet& set);

struct RunOrderEntry {
  std::int64_t created_at = 0;
  std::string key;
  friend bool operator<(const RunOrderEntry& a, const RunOrderEntry& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.key < b.key;
  }
};
// Every generation source, then every agent source, unsorted.
std::vector<RunOrderEntry> list_sources_in_run_order(const BackfillSourceSet& set);

std::uint64_t count_thread_sources(const BackfillPlan& plan, std::string_view thread_id);

// Calendar year (proleptic Gregorian, UTC) of a time in Unix seconds; 1970 for t <= 0 and for a
// day count beyond the calendar range the plan supports.
std::int64_t year_of_unix_seconds(std::int64_t t);

struct CanvasEstimate {
  std::string project_id;
  std::string project_name;
  std::uint64_t source_count = 0;
  std::uint64_t thread_count = 0;
  std::uint64_t estimated_nodes = 0;
  double estimated_width = 0;
  double estimated_height = 0;
  using R = CanvasEstimate;
  static constexpr auto json_record = json::record(
      {.name = "CanvasEstimate"}, json::field("projectId", &R::project_id),
      json::field("projectName", &R::project_name), json::field("sourceCount", &R::source_count),
      json::field("threadCount", &R::thread_count),
      json::field("estimatedNodes", &R::estimated_nodes),
      json::field("estimatedWidth", &R::estimated_width),
      json::field("estimatedHeight", &R::estimated_height));
};
CanvasEstimate estimate_project_canvas(const BackfillPlan& plan, const std::string& project_id);

}  // namespace qv::core::marlinfold
