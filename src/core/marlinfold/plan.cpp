/*
 * Decides which project and which thread each source belongs to, working only on the collected
 * source set. Sources are named by string keys; a source that refers to an asset owned by another
 * source of the same project forms a pair with it, and union-find joins the pairs into groups that
 * share a thread. Sources without a project are put into one system project or split by year,
 * depending on their total estimated nodes. The resulting BackfillPlan holds maps from which the
 * canvas estimates and thread counts are later read. Results do not depend on the order in which
 * links are discovered.
 */
#include "core/marlinfold/plan.h"

#include <cmath>

#include "core/marlinfold/stable_ids.h"

namespace qv::core::marlinfold {
namespace {

// Beyond this day count the plan puts a source into the 1970 project.
constexpr std::int64_t kMaxCalendarDays = 2'146'764'484;

using Pair = std::pair<std::string, std::string>;

// Generation keys come first, then agent keys, each in the order of its container. The planner
// walks this list, so it also fixes the order of keys within a thread.
std::vector<std::string> keys_in_set_order(const BackfillSourceSet& set) {
  std::vector<std::string> keys;
  keys.reserve(set.generation_sources.size() + set.agent_sources.size());
  for (const auto& [id, _] : set.generation_sources) keys.push_back(generation_key(id));
  for (const auto& [id, _] : set.agent_sources) keys.push_back(agent_key(id));
  return keys;
}

// Asset id -> the one source key that claims it; an asset claimed by two sources has no owner.
std::unordered_map<std::string, std::string> asset_owners(const BackfillSourceSet& set) {
  std::unordered_map<std::string, std::string> owner;
  std::unordered_map<std::string, bool> shared;
  auto claim = [&](const std::string& asset, const std::string& key) {
    // emplace keeps the first claimant. A source that claims its own asset again has the same key
    // and does not make the asset shared.
    auto [it, fresh] = owner.emplace(asset, key);
    if (!fresh && it->second != key) shared[asset] = true;
  };
  for (const auto& [id, source] : set.generation_sources) {
    const std::string key = generation_key(id);
    for (const auto& r : source.records) claim(r.asset_id, key);
  }
  for (const auto& [id, run] : set.agent_sources) {
    if (run.final_asset_id) claim(*run.final_asset_id, agent_key(id));
  }
  // Shared assets are removed only after all claims are in; erasing one at its second claim would
  // let a third claimant become its sole owner.
  for (const auto& [asset, _] : shared) owner.erase(asset);
  return owner;
}

std::set<Pair> correlated_pairs(const BackfillSourceSet& set) {
  const auto owners = asset_owners(set);
  std::set<Pair> pairs;
  auto pair_with_owner = [&](const std::string& asset, const std::string& key) {
    auto it = owners.find(asset);
    if (it == owners.end() || it->second == key) return;
    // Links across projects are dropped, so a group never mixes sources that name different
    // projects. Two sources without a project compare equal here and can be paired.
    if (source_project_id(set, it->second) != source_project_id(set, key)) return;
    // The smaller key goes first, so "a" using "b" and "b" using "a" land on the same set entry
    // and count as one correlation.
    pairs.insert(std::min(it->second, key) == key ? Pair{key, it->second} : Pair{it->second, key});
  };
  for (const auto& [id, source] : set.generation_sources) {
    const std::string key = generation_key(id);
    for (const auto& turn : build_prompt_node_payload(source)) {
      for (const auto& path : turn.references) {
        // Generation turns refer to files by path, which must first be turned into an asset id; a
        // path the set does not know is passed over. Agent runs below already carry asset ids.
        if (auto it = set.asset_id_by_store_path.find(path);
            it != set.asset_id_by_store_path.end()) {
          pair_with_owner(it->second, key);
        }
      }
    }
  }
  for (const auto& [id, run] : set.agent_sources) {
    const std::string key = agent_key(id);
    for (const auto& asset : run.reference_asset_ids) pair_with_owner(asset, key);
  }
  return pairs;
}

// Union-find look-up with path compression.
std::string find_group_root(std::unordered_map<std::string, std::string>& parent,
                            const std::string& key) {
  auto it = parent.find(key);
  if (it == parent.end() || it->second == key) return key;
  std::string root = find_group_root(parent, it->second);
  // Points the key straight at its root: with c -> b -> a, looking up c leaves c -> a, so later
  // look-ups take one step.
  parent[key] = root;
  return root;
}

// Howard Hinnant's days-to-civil, on 64-bit integers so that no day count can overflow.
std::int64_t year_of_days(std::int64_t z) {
  // Moves day 0 from 1970-01-01 to 0000-03-01, so that a leap day falls at the end of the counted
  // year. For 1970-01-01 the steps below give era 4, year-of-era 369 and month 1.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // The counted year starts in March, so January and February belong to the next civil year: 369 +
  // 1600 + 1 = 1970.
  return yoe + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::int64_t year_of_unix_seconds(std::int64_t t) {
  if (t <= 0) return 1970;
  const std::int64_t days = t / 86400;
  if (days > kMaxCalendarDays) return 1970;
  return year_of_days(days);
}

BackfillPlan plan_backfill_projects(const BackfillSourceSet& set) {
  BackfillPlan plan;
  const std::vector<std::string> keys = keys_in_set_order(set);
  const std::set<Pair> pairs = correlated_pairs(set);
  plan.correlation_count = pairs.size();

  std::unordered_map<std::string, std::string> parent;
  for (const auto& key : keys) parent[key] = key;
  for (const auto& [a, b] : pairs) {
    const std::string ra = find_group_root(parent, a);
    const std::string rb = find_group_root(parent, b);
    // A pair inside an already joined group is a correlation but not a merge: pairs (a,b), (a,c)
    // and (b,c) give 3 correlations and 2 merges.
    if (ra == rb) continue;
    // The smaller root wins, so a group's root is its smallest key whatever order the pairs come
    // in. The thread id is derived from that root; another choice here would change the ids
    // between runs.
    if (ra < rb) {
      parent[rb] = ra;
    } else {
      parent[ra] = rb;
    }
    ++plan.merge_count;
  }

  // The total over all unscoped sources must be known before the first one is placed, because the
  // choice between one project and a split by year holds for the whole set.
  std::uint64_t unscoped = 0;
  for (const auto& key : keys) {
    if (!source_project_id(set, key)) unscoped += estimate_source_nodes(set, key);
  }
  // The limit is inclusive: 1000 estimated nodes still share one project, 1001 are split.
  const bool one_project = unscoped <= kUnscopedNodeLimit;
  plan.unscoped_shard_rule =
      one_project ? "estimated unscoped nodes " + std::to_string(unscoped) +
                        " <= " + std::to_string(kUnscopedNodeLimit) + "; one 未归档创作 project"
                  : "estimated unscoped nodes " + std::to_string(unscoped) + " > " +
                        std::to_string(kUnscopedNodeLimit) + "; split by source year";

  // Starts with the names of the known projects, which may include ones without sources; system
  // titles are added only when a source lands there.
  plan.project_names = set.project_names;
  for (const auto& key : keys) {
    std::string project;
    if (auto own = source_project_id(set, key)) {
      project = std::move(*own);
    } else if (one_project) {
      project = std::string(kSystemProjectId);
      plan.project_names[project] = std::string(kSystemProjectTitle);
    } else {
      const std::string year = std::to_string(year_of_unix_seconds(source_created_at(set, key)));
      project = std::string(kSystemProjectId) + "-" + year;
      plan.project_names[project] = std::string(kSystemProjectTitle) + " " + year;
    }
    const std::string thread = stable_backfill_id("thread", find_group_root(parent, key));
    plan.estimated_nodes_by_project[project] += estimate_source_nodes(set, key);
    plan.source_count_by_project[project] += 1;
    plan.threads_by_project[project].insert(thread);
    plan.sources_by_thread[thread].push_back(key);
    plan.thread_by_source[key] = thread;
    // Must stay last in the loop body, since it moves the string that the per-project maps above
    // use as their key.
    plan.project_by_source[key] = std::move(project);
  }
  return plan;
}

std::vector<RunOrderEntry> list_sources_in_run_order(const BackfillSourceSet& set) {
  std::vector<RunOrderEntry> out;
  for (const auto& [id, source] : set.generation_sources) {
    // The creation time travels with the key so that RunOrderEntry's ordering can interleave both
    // kinds by time, with the key breaking ties.
    out.push_back({source.created_at, generation_key(id)});
  }
  for (const auto& [id, run] : set.agent_sources) out.push_back({run.created_at, agent_key(id)});
  return out;
}

std::uint64_t count_thread_sources(const BackfillPlan& plan, std::string_view thread_id) {
  auto it = plan.sources_by_thread.find(std::string(thread_id));
  return it == plan.sources_by_thread.end() ? 0 : it->second.size();
}

CanvasEstimate estimate_project_canvas(const BackfillPlan& plan, const std::string& project_id) {
  CanvasEstimate e;
  e.project_id = project_id;
  auto name = plan.project_names.find(project_id);
  // A project without a known name is shown by its id.
  e.project_name = name == plan.project_names.end() ? project_id : name->second;
  if (auto it = plan.source_count_by_project.find(project_id);
      it != plan.source_count_by_project.end()) {
    e.source_count = it->second;
  }
  if (auto it = plan.threads_by_project.find(project_id); it != plan.threads_by_project.end()) {
    e.thread_count = it->second.size();
  }
  if (auto it = plan.estimated_nodes_by_project.find(project_id);
      it != plan.estimated_nodes_by_project.end()) {
    e.estimated_nodes = it->second;
  }
  const double n = static_cast<double>(e.estimated_nodes);
  // Lays the nodes out as a near-square grid of 340 by 280 cells. Ten nodes give 4 columns and 3
  // rows, so 1360 by 840. The floor of 1 avoids dividing by zero: no nodes give one column and no
  // rows, so width 340 and height 0.
  const double columns = std::ceil(std::sqrt(std::max(n, 1.0)));
  const double rows = std::ceil(n / columns);
  e.estimated_width = 340.0 * columns;
  e.estimated_height = 280.0 * rows;
  return e;
}

}  // namespace qv::core::marlinfold
