/*
 * Checks how sources are grouped into threads and projects before anything is written. Each test
 * builds a BackfillSourceSet in memory, without a database, hands it to plan_backfill_projects and
 * inspects the maps of the returned plan, whose keys are "generation:<id>" and "agent:<id>".
 * Sources that use each other's outputs share a thread; sources without a project go to one
 * collecting project, or to one per year when there are too many. The last tests cover the order
 * in which sources are processed and the estimated canvas size.
 */
#include "core/marlinfold/plan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/marlinfold/stable_ids.h"

namespace qv::core::marlinfold {
namespace {

// A conversation of one turn that produced `outputs` and used the store paths `references`.
void conversation(BackfillSourceSet& set, const std::string& id, std::vector<std::string> outputs,
                  std::vector<std::string> references = {},
                  std::optional<std::string> project = std::nullopt, std::int64_t time = 100) {
  GenerationSource s;
  s.id = id;
  s.project_id = std::move(project);
  s.created_at = time;
  nlohmann::json refs = references;
  for (const auto& asset : outputs) {
    // This map is what leads a reference back to its producer: output x is registered as "/lib/x",
    // and another conversation that lists "/lib/x" refers to it.
    set.asset_id_by_store_path["/lib/" + asset] = asset;
    s.records.push_back(
        {"an-" + id + asset, asset, nlohmann::json{{"turn_key", "t"}, {"references", refs}}, time});
  }
  // With no output there is no record to carry the turn, so a job stands for it. Such a source is
  // estimated at one node, which unscoped_cards relies on.
  if (outputs.empty()) s.jobs.push_back(nlohmann::json{{"id", id}, {"references", refs}});
  set.generation_sources[id] = std::move(s);
}

std::string thread_of(const BackfillPlan& plan, const std::string& key) {
  return plan.thread_by_source.at(key);
}

// Sources are joined when one uses an output of exactly one other source in the same project, or
// when both have none. The thread id is derived from the smallest key in the group, so it does not
// depend on which source referred to which.
TEST(BackfillPlan, CorrelatedSourcesShareTheThreadOfTheSmallestKey) {
  struct Case {
    const char* name;
    std::function<void(BackfillSourceSet&)> seed;
    // Distinct pairs of related sources, however many references connect a pair.
    std::uint64_t correlations;
    // Joins that united two separate groups. In the triangle the third pair finds both ends
    // already together, so 3 correlations give 2 merges.
    std::uint64_t merges;
    std::vector<std::vector<std::string>> groups;  // keys expected on one thread each
  };
  const std::vector<Case> cases = {
      {"a reference to another's output",
       [](BackfillSourceSet& s) {
         conversation(s, "a", {"x"}, {}, "p");
         conversation(s, "b", {"y"}, {"/lib/x"}, "p");
       },
       1,
       1,
       {{"generation:a", "generation:b"}}},
      {"the same pair twice",
       [](BackfillSourceSet& s) {
         // b uses two outputs of a, which is still one pair.
         conversation(s, "a", {"x", "x2"}, {}, "p");
         conversation(s, "b", {"y"}, {"/lib/x", "/lib/x2"}, "p");
       },
       1,
       1,
       {{"generation:a", "generation:b"}}},
      {"a triangle",
       [](BackfillSourceSet& s) {
         conversation(s, "a", {"x"}, {"/lib/z"});
         conversation(s, "b", {"y"}, {"/lib/x"});
         conversation(s, "c", {"z"}, {"/lib/y"});
       },
       3,
       2,
       {{"generation:a", "generation:b", "generation:c"}}},
      {"an asset two sources produced",
       [](BackfillSourceSet& s) {
         // Both a and b produced x, so it has no single owner and c's reference to it joins
         // nothing.
         conversation(s, "a", {"x"});
         conversation(s, "b", {"x"});
         conversation(s, "c", {"y"}, {"/lib/x"});
       },
       0,
       0,
       {{"generation:a"}, {"generation:b"}, {"generation:c"}}},
      {"different projects, or one without",
       [](BackfillSourceSet& s) {
         // b belongs to another project and c to none; having no project does not match having
         // one.
         conversation(s, "a", {"x"}, {}, "p");
         conversation(s, "b", {"y"}, {"/lib/x"}, "q");
         conversation(s, "c", {"z"}, {"/lib/x"});
       },
       0,
       0,
       {{"generation:a"}, {"generation:b"}, {"generation:c"}}},
      {"a reference to its own output",
       [](BackfillSourceSet& s) { conversation(s, "a", {"x"}, {"/lib/x"}); },
       0,
       0,
       {{"generation:a"}}},
      {"an agent run using a conversation's output",
       [](BackfillSourceSet& s) {
         conversation(s, "a", {"x"}, {}, "p");
         AgentSource run;
         run.run_id = "r";
         run.project_id = "p";
         // Agent runs refer to assets by id, not by store path. "agent:r" sorts before
         // "generation:a", so it gives the thread its id.
         run.reference_asset_ids = {"x"};
         s.agent_sources["r"] = run;
       },
       1,
       1,
       {{"agent:r", "generation:a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackfillSourceSet set;
    c.seed(set);
    const BackfillPlan plan = plan_backfill_projects(set);
    EXPECT_EQ(plan.correlation_count, c.correlations);
    EXPECT_EQ(plan.merge_count, c.merges);
    for (const auto& group : c.groups) {
      // The first key of a group must be its smallest, or the expected id would be derived from
      // the wrong source.
      const std::string expected = stable_backfill_id("thread", group.front());
      for (const auto& key : group) EXPECT_EQ(thread_of(plan, key), expected) << key;
    }
  }
}

// `n` unscoped sources of one prompt card each (job-only conversations), at `time`.
BackfillSourceSet unscoped_cards(int n, std::int64_t time = 100) {
  BackfillSourceSet set;
  for (int i = 0; i < n; ++i) conversation(set, "s" + std::to_string(i), {}, {}, {}, time);
  return set;
}

// The limit is inclusive: 1000 nodes still share one project and 1001 are split. With time 0 every
// source falls in 1970, so the split also yields a single project, named after that year.
TEST(BackfillPlan, UnscopedSourcesShareOneProjectUpToTheLimit) {
  struct Case {
    int nodes;
    std::string rule;
    std::string project;
  };
  const std::vector<Case> cases = {
      {999, "estimated unscoped nodes 999 <= 1000; one 未归档创作 project",
       "system-unarchived-creations"},
      {1000, "estimated unscoped nodes 1000 <= 1000; one 未归档创作 project",
       "system-unarchived-creations"},
      {1001, "estimated unscoped nodes 1001 > 1000; split by source year",
       "system-unarchived-creations-1970"},
      {0, "estimated unscoped nodes 0 <= 1000; one 未归档创作 project", ""},
  };
  for (const auto& c : cases) {
    const BackfillPlan plan = plan_backfill_projects(unscoped_cards(c.nodes, 0));
    EXPECT_EQ(plan.unscoped_shard_rule, c.rule);
    if (c.project.empty()) {
      // Without sources no project is planned, and begin() below must not be dereferenced on an
      // empty map.
      EXPECT_TRUE(plan.source_count_by_project.empty());
      continue;
    }
    EXPECT_EQ(plan.source_count_by_project.size(), 1u) << c.nodes;
    EXPECT_EQ(plan.source_count_by_project.begin()->first, c.project);
    EXPECT_EQ(plan.estimated_nodes_by_project.at(c.project), static_cast<std::uint64_t>(c.nodes));
  }
}

TEST(BackfillPlan, SplitByYearUsesTheSourcesUtcYear) {
  struct Case {
    std::int64_t time;
    std::int64_t year;
  };
  // Times before 1970 and days past the calendar's end both fall back to 1970, so -5 does not give
  // 1969. The LL suffix keeps the product with 86400 in 64 bits; in int it would overflow.
  const std::vector<Case> cases = {
      {1704067199, 2023},  // 2023-12-31 23:59:59
      {1704067200, 2024},  // 2024-01-01 00:00:00
      {0, 1970},
      {-5, 1970},
      {951782400, 2000},       // 2000-02-29
      {1704067200000, 55969},  // milliseconds read as seconds: far future, not 1970
      {2146764484LL * 86400, 5879611},
      {2146764485LL * 86400, 1970},  // beyond the supported calendar
  };
  for (const auto& c : cases) EXPECT_EQ(year_of_unix_seconds(c.time), c.year) << c.time;

  // 1001 cards and "old" make 1002 unscoped nodes, enough for the split. "old" lies one second
  // before 2024 and goes to 2023, while "named" has a project and keeps it whatever its year.
  BackfillSourceSet set = unscoped_cards(1001, 1704067200);
  conversation(set, "old", {}, {}, {}, 1704067199);
  conversation(set, "named", {"x"}, {}, "p", 1704067199);
  set.project_names["p"] = "Mine";
  const BackfillPlan plan = plan_backfill_projects(set);
  EXPECT_EQ(plan.project_by_source.at("generation:s0"), "system-unarchived-creations-2024");
  EXPECT_EQ(plan.project_by_source.at("generation:old"), "system-unarchived-creations-2023");
  EXPECT_EQ(plan.project_by_source.at("generation:named"), "p");
  EXPECT_EQ(plan.project_names.at("system-unarchived-creations-2023"), "未归档创作 2023");
  EXPECT_EQ(plan.project_names.at("p"), "Mine");
}

// Neither a nor b has a project of its own, so they may share a thread although the year split
// then files them under 2023 and 2024. The thread must be listed in both projects, and its source
// count of 2 spans them.
TEST(BackfillPlan, CorrelatedUnscopedSourcesOfTwoYearsShareAThreadAcrossProjects) {
  BackfillSourceSet set = unscoped_cards(1001, 1704067200);
  conversation(set, "a", {"x"}, {}, {}, 1704067199);
  conversation(set, "b", {"y"}, {"/lib/x"}, {}, 1704067200);
  const BackfillPlan plan = plan_backfill_projects(set);
  const std::string thread = thread_of(plan, "generation:a");
  EXPECT_EQ(thread_of(plan, "generation:b"), thread);
  EXPECT_TRUE(plan.threads_by_project.at("system-unarchived-creations-2023").contains(thread));
  EXPECT_TRUE(plan.threads_by_project.at("system-unarchived-creations-2024").contains(thread));
  EXPECT_EQ(count_thread_sources(plan, thread), 2u);
}

TEST(BackfillPlan, RunOrderIsByTimeThenKeySoAgentsGoFirstOnTies) {
  BackfillSourceSet set;
  conversation(set, "b", {}, {}, {}, 5);
  conversation(set, "a", {}, {}, {}, 5);
  conversation(set, "early", {}, {}, {}, -1);
  AgentSource run;
  run.run_id = "z";
  run.created_at = 5;
  set.agent_sources["z"] = run;
  auto order = list_sources_in_run_order(set);
  // Uses the entries' own ordering, which is what the test checks: -1 comes first, and at time 5
  // the keys decide, with "agent:" before "generation:".
  std::sort(order.begin(), order.end());
  std::vector<std::string> keys;
  for (const auto& e : order) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"generation:early", "agent:z", "generation:a",
                                            "generation:b"}));
}

TEST(CanvasEstimate, GridOfCardsForTheEstimatedNodes) {
  struct Case {
    int nodes;
    double width;
    double height;
  };
  // The sizes fit a nearly square grid of 340 by 280 cells, with the square root rounded up as the
  // number of columns. Five nodes take 3 columns and 2 rows, so 1020 by 560; ten take 4 and 3, so
  // 1360 by 840. Zero nodes keep one column's width but no height.
  const std::vector<Case> cases = {{0, 340.0, 0.0},
                                   {1, 340.0, 280.0},
                                   {4, 680.0, 560.0},
                                   {5, 1020.0, 560.0},
                                   {10, 1360.0, 840.0}};
  for (const auto& c : cases) {
    BackfillPlan plan;
    plan.estimated_nodes_by_project["p"] = static_cast<std::uint64_t>(c.nodes);
    const auto e = estimate_project_canvas(plan, "p");
    EXPECT_EQ(e.estimated_width, c.width) << c.nodes;
    EXPECT_EQ(e.estimated_height, c.height) << c.nodes;
    // The plan holds no name for this project, so its id is shown instead.
    EXPECT_EQ(e.project_name, "p");
  }
}

}  // namespace
}  // namespace qv::core::marlinfold
