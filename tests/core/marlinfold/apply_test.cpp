/*
 * Checks how old generation and agent records are turned into threads, canvas cards and links, and
 * how that is undone. A test seeds rows, a plan then gives source keys such as "generation:c" a
 * project and a thread, and applying writes one source at a time; the results are read back by
 * SQL. Sources and plan are a snapshot, so planning has to come after seeding and before applying,
 * and what a test deletes or edits in between stands for a library that changed meanwhile. Undo
 * works from a source's node keys and its thread.
 */
#include "core/marlinfold/apply.h"

#include <gtest/gtest.h>

#include "core/marlinfold/stable_ids.h"
#include "library_file.h"

namespace qv::core::marlinfold {
namespace {

using test::LibraryFile;

class Apply : public ::testing::Test {
 protected:
  // Reads the sources and plans them afresh, as a run does.
  void plan() {
    auto s = collect_backfill_sources(lib.db());
    ASSERT_TRUE(s.has_value()) << format_app_error(s.error());
    set = std::move(*s);
    p = plan_backfill_projects(set);
  }
  ApplyTarget target(const std::string& key) {
    // A key the plan lacks gives an empty id here instead of throwing, so the error a test sees
    // comes from the apply itself.
    auto project = p.project_by_source.find(key);
    auto thread = p.thread_by_source.find(key);
    return {project == p.project_by_source.end() ? "" : project->second, key, split_source_key(key),
            thread == p.thread_by_source.end() ? "" : thread->second};
  }
  Result<std::vector<std::string>> apply(const std::string& key) {
    return apply_backfill_source(lib.db(), set, p, target(key));
  }
  std::vector<std::string> applied(const std::string& key) {
    auto r = apply(key);
    EXPECT_TRUE(r.has_value()) << format_app_error(r.error());
    return r.value_or(std::vector<std::string>{});
  }
  std::string thread_of(const std::string& key) { return p.thread_by_source.at(key); }
  std::string row(const std::string& sql) { return lib.text(sql); }

  LibraryFile lib;
  BackfillSourceSet set;
  BackfillPlan p;
};

// The job at 900 is older than the metadata at 1000: the thread takes the job's earlier time and
// the cards keep the metadata's. The title is the first line with words in it, its runs of spaces
// joined.
TEST_F(Apply, ConversationOfAnExistingProjectBecomesABackDatedThread) {
  lib.project("p");
  lib.meta("m1", "out1",
           R"({"conversation_id":"c","project_id":"p","job_id":"j",)"
           R"("turn_key":"t","prompt":"\n  \n  red   fox \r\nmore","provider":"x"})",
           1000);
  lib.job("j", R"({"id":"j","conversation_id":"c","turn_key":"t"})", 900);
  plan();
  const auto nodes = applied("generation:c");
  // Card ids are built from job, turn and a last part, 0 for the prompt and the asset id for an
  // output, which lets undo work them out again.
  EXPECT_EQ(nodes, (std::vector<std::string>{"gen-prompt:j:t:0", "gen-output:j:t:out1"}));
  const std::string thread = thread_of("generation:c");
  EXPECT_EQ(row("SELECT draft_json FROM project_canvases WHERE project_id='p'"),
            R"({"schema_version":1})");
  EXPECT_EQ(row("SELECT title||'|'||origin||'|'||created_at FROM creative_threads WHERE id='" +
                thread + "'"),
            "red fox|generation_backfill|900");
  EXPECT_EQ(row("SELECT group_concat(created_at||'/'||updated_at) FROM canvas_nodes"),
            "1000/1000,1000/1000");
  EXPECT_EQ(row("SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE "
                "id='gen-prompt:j:t:0'"),
            "done");
  EXPECT_EQ(row("SELECT thread_id FROM thread_generation_links WHERE "
                "generation_conversation_id='c'"),
            thread);
  // The job's own payload names no project; its row gets the one found through the conversation's
  // metadata.
  EXPECT_EQ(row("SELECT project_id||'|'||thread_id FROM task_queue WHERE id='j'"), "p|" + thread);
}

TEST_F(Apply, UnscopedWorkGoesToOneSystemProjectMadeOnce) {
  lib.meta("m1", "o1", R"({"conversation_id":"c1","prompt":"a"})");
  lib.meta("m2", "o2", R"({"conversation_id":"c2","prompt":"b"})");
  plan();
  applied("generation:c1");
  applied("generation:c2");
  EXPECT_EQ(row("SELECT name||'|'||workspace_path||'|'||workspace_key||'|'||kind||'|'||"
                "title_source FROM projects"),
            "未归档创作|system:system-unarchived-creations|system:system-unarchived-creations|"
            "builtin|manual");
}

TEST_F(Apply, ASystemProjectIdTakenUnderAnotherNameFails) {
  lib.project("system-unarchived-creations", "Mine");
  lib.meta("m1", "o1", R"({"conversation_id":"c","prompt":"a"})");
  plan();
  // The project now exists, so the plan names it; a plan made before it existed does not.
  set.project_names.erase("system-unarchived-creations");
  // Apply therefore tries to make the system project, finds its id held by "Mine" and refuses,
  // rather than putting the work into that project.
  auto r = apply("generation:c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(format_app_error(r.error()),
            "project canvas: project system-unarchived-creations already exists with another "
            "title");
}

TEST_F(Apply, PlanGapsAndEmptySourcesFailWithTheirOwnTexts) {
  lib.meta("m1", "o1", R"({"conversation_id":"c","prompt":"a"})");
  lib.job("j", R"({"conversation_id":"empty"})");
  plan();
  // Emptied after planning, so the source has a thread in the plan but no turn to draw.
  set.generation_sources.at("empty").jobs.clear();

  ApplyTarget t = target("generation:c");
  t.project_id = "nowhere";
  auto r = apply_backfill_source(lib.db(), set, p, t);
  EXPECT_EQ(format_app_error(r.error()), "missing system project title for nowhere");

  p.thread_by_source.erase("generation:c");
  r = apply_backfill_source(lib.db(), set, p, target("generation:c"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(format_app_error(r.error()), "missing thread for generation:c");

  const std::string thread = thread_of("generation:empty");
  r = apply("generation:empty");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(format_app_error(r.error()), "generation source has no recoverable turn");
  // The thread row is written before the lack of a turn is noticed, and it stays after the error
  // with the fallback title. The undo below is what removes it, with no node keys because no card
  // was made.
  EXPECT_EQ(row("SELECT title FROM creative_threads WHERE id='" + thread + "'"), "历史创作");
  ASSERT_TRUE(undo_backfill_source(lib.db(), "generation", "empty", thread, {}).has_value());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM creative_threads"), 0);
}

// x.png is a's output and b's reference, which is what puts both conversations into one thread.
TEST_F(Apply, CorrelatedSourcesShareAMergedThreadNamedAfterTheEarlier) {
  lib.project("p");
  lib.asset("x", "/lib/x.png");
  lib.meta("m1", "x", R"({"conversation_id":"a","project_id":"p","prompt":"first one"})", 50);
  lib.meta("m2", "y",
           R"({"conversation_id":"b","project_id":"p","prompt":"second",)"
           R"("references":["/lib/x.png"]})",
           60);
  plan();
  // Applied in the opposite order: the title still comes from the earlier source.
  applied("generation:b");
  // b has already made the thread by now; title and time still have to be a's, whose metadata is
  // from 50 and not 60.
  applied("generation:a");
  EXPECT_EQ(row("SELECT title||'|'||origin||'|'||created_at FROM creative_threads"),
            "first one|merged_legacy|50");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM thread_generation_links"), 2);
}

// The turns carry no job id, so the job part of their card ids is derived from the metadata ids
// m1, m2 and m3. Turn t2 refers to o1's file, and that gives the "continued" edge from t1's output
// card to t2's prompt card.
TEST_F(Apply, AnEarlierTurnsOutputIsTheLaterTurnsParent) {
  lib.asset("o1", "/lib/o1.png");
  lib.meta("m1", "o1", R"({"conversation_id":"c","turn_key":"t1","prompt":"a"})", 10);
  lib.meta("m2", "o2",
           R"({"conversation_id":"c","turn_key":"t2","prompt":"b",)"
           R"("references":["/lib/o1.png"]})",
           20);
  lib.meta("m3", "gone", R"({"conversation_id":"c","turn_key":"t3","prompt":"c"})", 30);
  plan();
  // Deleted after planning, so turn t3 is still applied although its picture is gone.
  lib.exec("DELETE FROM assets WHERE id='gone'");
  applied("generation:c");
  const std::string t1 = stable_backfill_id("job", "m1");
  const std::string t2 = stable_backfill_id("job", "m2");
  EXPECT_EQ(row("SELECT kind FROM canvas_edges WHERE to_node_id='gen-prompt:" + t2 +
                ":t2:0' AND from_node_id='gen-output:" + t1 + ":t1:o1'"),
            "continued");
  // A deleted output gives no card; its prompt is still done.
  const std::string t3 = stable_backfill_id("job", "m3");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE id LIKE 'gen-output:" + t3 + "%'"),
            0);
  EXPECT_EQ(row("SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE id="
                "'gen-prompt:" +
                t3 + ":t3:0'"),
            "done");
}

TEST_F(Apply, BackDatingMatchesTheExactJobAndTurnText) {
  // "a_c" as a LIKE pattern would also match "abc"; a quote, a backslash or a NUL would never
  // match their escaped form in the payload.
  lib.meta("m1", "o1", R"({"conversation_id":"c","job_id":"abc","turn_key":"k1","prompt":"a"})",
           100);
  lib.meta("m2", "o2", R"({"conversation_id":"c","job_id":"a_c","turn_key":"k2","prompt":"b"})",
           200);
  lib.meta("m3", "o3",
           R"({"conversation_id":"c","job_id":"q\"\\z","turn_key":"k\u0000","prompt":"c"})", 300);
  // SQLite's LIKE ignores ASCII case by default, so as a pattern this turn would also match abc:k1
  // and give that card the time 400.
  lib.meta("m4", "o4", R"({"conversation_id":"c","job_id":"ABC","turn_key":"K1","prompt":"d"})",
           400);
  plan();
  applied("generation:c");
  // The third id holds a NUL, so its expected text is given a length: 11 characters for
  // "gen-prompt:", 4 for the job, then ":", "k", the NUL and ":0=300", 24 in all.
  EXPECT_EQ(row("SELECT group_concat(id||'='||created_at,' ') FROM (SELECT id,created_at FROM "
                "canvas_nodes WHERE id LIKE 'gen-prompt:%' ORDER BY created_at)"),
            "gen-prompt:abc:k1:0=100 gen-prompt:a_c:k2:0=200 " +
                std::string("gen-prompt:q\"\\z:k\0:0=300", 24) + " gen-prompt:ABC:K1:0=400");
}

TEST(ApplyMerged, EachTurnBackDatesOnlyItsOwnCards) {
  // Two conversations merged into one thread (b continues from a's picture) whose turns share a
  // turn key or a job id: b's turn must not move a's cards to b's time.
  struct Case {
    const char* what;
    const char* a_keys;
    const char* b_keys;
    std::vector<std::string> a_cards;
    std::vector<std::string> b_cards;
  };
  const std::vector<Case> cases = {
      {"shared turn key",
       R"("job_id":"ja","turn_key":"k0")",
       R"("job_id":"jb","turn_key":"k0")",
       {"gen-prompt:ja:k0:0", "gen-output:ja:k0:x"},
       {"gen-prompt:jb:k0:0", "gen-output:jb:k0:y"}},
      {"shared job id",
       R"("job_id":"j","turn_key":"ka")",
       R"("job_id":"j","turn_key":"kb")",
       {"gen-prompt:j:ka:0", "gen-output:j:ka:x"},
       {"gen-prompt:j:kb:0", "gen-output:j:kb:y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryFile lib;
    lib.project("p");
    lib.asset("x", "/lib/x.png");
    lib.meta(
        "m1", "x",
        std::string(R"({"conversation_id":"a","project_id":"p","prompt":"one",)") + c.a_keys + "}",
        50);
    lib.meta("m2", "y",
             std::string(R"({"conversation_id":"b","project_id":"p","prompt":"two",)") +
                 R"("references":["/lib/x.png"],)" + c.b_keys + "}",
             60);
    auto set = collect_backfill_sources(lib.db());
    ASSERT_TRUE(set.has_value());
    const BackfillPlan plan = plan_backfill_projects(*set);
    ASSERT_EQ(plan.thread_by_source.at("generation:a"), plan.thread_by_source.at("generation:b"));
    // a goes first, so its cards are already in the shared thread when b back-dates its own.
    for (const std::string key : {"generation:a", "generation:b"}) {
      const ApplyTarget t{"p", key, split_source_key(key), plan.thread_by_source.at(key)};
      auto nodes = apply_backfill_source(lib.db(), *set, plan, t);
      ASSERT_TRUE(nodes.has_value()) << format_app_error(nodes.error());
    }
    std::string want;
    // Built in the order of the query: by time, and within a time the prompt first, as instr gives
    // 0 for it and 1 for an output. Each entry ends in a space, for example
    // "gen-prompt:ja:k0:0=50/50 ", which is why the SQL adds one at the end.
    for (const auto& [cards, at] : {std::pair{&c.a_cards, "50"}, std::pair{&c.b_cards, "60"}}) {
      for (const auto& id : *cards) want += id + "=" + at + "/" + at + " ";
    }
    EXPECT_EQ(lib.text("SELECT group_concat(id||'='||created_at||'/'||updated_at,' ')||' ' FROM "
                       "(SELECT id,created_at,updated_at FROM canvas_nodes ORDER BY "
                       "created_at,instr(id,'gen-output'))"),
              want);
  }
}

// The cut is at 64 characters, not bytes: "画" takes the place of three bytes, and the title is
// that one character and 63 x, 66 bytes in all. Text without a word in it gives the fallback
// title.
TEST(ThreadTitle, FirstNonBlankLineWordsJoinedAndCut) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n \r\n\t  two\u3000 words  \nnext", "two words"},
      {std::string(100, 'x'), std::string(64, 'x')},
      {"\r\n\n   ", "历史创作"},
      {"", "历史创作"},
      {std::string(70, 'x').replace(0, 3, "画"), "画" + std::string(63, 'x')},
  };
  for (const auto& [text, title] : cases) EXPECT_EQ(backfill_thread_title(text), title) << text;
}

TEST_F(Apply, UndoRemovesOnlyTheSourcesOwnCardsLinksAndAnUnlinkedThread) {
  lib.project("p");
  lib.asset("x", "/lib/x.png");
  lib.meta("m1", "x", R"({"conversation_id":"a","project_id":"p","prompt":"one"})", 50);
  lib.meta("m2", "y",
           R"({"conversation_id":"b","project_id":"p","prompt":"two",)"
           R"("references":["/lib/x.png"],"turn_key":"kb","job_id":"jb"})",
           60);
  plan();
  applied("generation:a");
  applied("generation:b");
  const std::string thread = thread_of("generation:a");
  // A card elsewhere that carries one of b's keys as its id stays.
  lib.exec(
      "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
      "('other','p','o','direct',1,1);"
      "UPDATE canvas_nodes SET thread_id='other' WHERE id='gen-output:jb:kb:y';");
  // The keys are worked out from the source, not from what apply returned, so an undo needs no
  // record of the cards made.
  const auto keys = generation_node_keys(set.generation_sources.at("b"));
  ASSERT_TRUE(undo_backfill_source(lib.db(), "generation", "b", thread, keys).has_value());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE id='gen-prompt:jb:kb:0'"), 0);
  // The key matches but the card sits in another thread, and undo deletes only where both agree.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE id='gen-output:jb:kb:y'"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM thread_generation_links"), 1);
  // a's link still holds the thread, so undoing b must leave it and a's cards in place.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM creative_threads WHERE id='" + thread + "'"), 1);
  EXPECT_GT(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE thread_id='" + thread + "'"), 0);

  ASSERT_TRUE(undo_backfill_source(lib.db(), "generation", "a", thread,
                                   generation_node_keys(set.generation_sources.at("a")))
                  .has_value());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM creative_threads WHERE id='" + thread + "'"), 0);
  // Undoing again finds nothing and still succeeds.
  EXPECT_TRUE(undo_backfill_source(lib.db(), "generation", "a", thread, {}).has_value());
}

// Run r1 has a link row to "mine" but its own row points at "theirs": undo drops the link and
// leaves the row. Run r2 points at "mine", so its thread and launch ids are cleared to NULL,
// printed as "-".
TEST_F(Apply, UndoOfARunLeavesARowThatPointsElsewhere) {
  lib.project("p");
  // Each thread gets a generation link, which keeps it from being deleted as unlinked when the
  // runs are undone.
  lib.exec(
      "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
      "('mine','p','m','direct',1,1),('theirs','p','t','direct',1,1);"
      "INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) "
      "VALUES ('theirs','keep',1),('mine','keep-mine',1);");
  lib.agent_run("r1", "go");
  lib.agent_run("r2", "go");
  lib.exec(
      "UPDATE cloud_agent_runs SET thread_id='theirs',creative_launch_id='L' WHERE run_id='r1';"
      "UPDATE cloud_agent_runs SET thread_id='mine',creative_launch_id='M' WHERE run_id='r2';"
      "INSERT INTO thread_agent_links (thread_id,run_id,created_at) VALUES ('mine','r1',1);");
  ASSERT_TRUE(undo_backfill_source(lib.db(), "agent", "r1", "mine", {}).has_value());
  ASSERT_TRUE(undo_backfill_source(lib.db(), "agent", "r2", "mine", {}).has_value());
  EXPECT_EQ(row("SELECT group_concat(run_id||'='||COALESCE(thread_id,'-')||'/'||"
                "COALESCE(creative_launch_id,'-')) FROM cloud_agent_runs"),
            "r1=theirs/L,r2=-/-");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM thread_agent_links"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM creative_threads"), 2);  // both still linked
}

}  // namespace
}  // namespace qv::core::marlinfold

namespace qv::core::marlinfold {
namespace {

TEST_F(Apply, AgentRunIsDrawnWithItsReferencesGroupAndFinalArtifact) {
  lib.project("p");
  lib.asset("ref");
  lib.asset("fin");
  lib.agent_run("r1", "  paint\n the sea", R"(["ref","missing"])", "p", "fin",
                R"({"run":{"visual_profile_id":"v","visual_profile_version":3,)"
                R"("visual_profile_hash":"h","progress":250},)"
                R"("artifacts":[{"id":"hid","user_visible":false},{"id":"art-1"}]})",
                70);
  lib.agent_run("r2", "other", "[]", "p", std::nullopt, "{}", 80);
  lib.exec("DELETE FROM assets WHERE id='missing'");
  plan();
  const auto nodes = applied("agent:r1");
  // The launch id is derived from the run id, so undo can work out the prompt card's key again.
  const std::string launch = stable_backfill_id("agent-launch", "r1");
  // Of the two references only "ref" has an asset, so four cards come out: prompt, one reference,
  // group and final artifact.
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0], "agent-prompt:" + launch + ":0:0");
  EXPECT_EQ(nodes[2], "agent-group:r1:0:0");
  // The first artifact is marked as not visible to the user, so the card takes the id of the
  // second.
  EXPECT_EQ(nodes[3], "agent-artifact:r1:0:art-1");
  const std::string thread = thread_of("agent:r1");
  // r2 is not applied yet, so the table holds this one thread. Its title is the prompt's first
  // line, trimmed.
  EXPECT_EQ(row("SELECT title||'|'||origin||'|'||created_at FROM creative_threads"),
            "paint|agent_backfill|70");
  EXPECT_EQ(row("SELECT project_id||'|'||thread_id||'|'||creative_launch_id FROM "
                "cloud_agent_runs WHERE run_id='r1'"),
            "p|" + thread + "|" + launch);
  EXPECT_EQ(row("SELECT json_extract(payload_json,'$.visual_profile.profile_id')||'|'||"
                "json_extract(payload_json,'$.provider') FROM canvas_nodes WHERE id='" +
                nodes[0] + "'"),
            "v|cloud");
  // Every node the apply reported is among the run's keys, so an undo would find it.
  const auto keys = agent_node_keys(set.agent_sources.at("r1"));
  for (const auto& id : nodes) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), id), keys.end()) << id;
  }
  EXPECT_EQ(applied("agent:r2").size(), 2u);
}

TEST_F(Apply, AgentRunWithoutItsFinalAssetOrPromptBehavesAsTheCanvasCoreSays) {
  lib.project("p");
  lib.asset("fin");
  lib.agent_run("r1", "go", "[]", "p", "fin");
  lib.agent_run("r2", "  ", "[]", "p");
  plan();
  // Removed after planning: the run is still drawn, only without the artifact card, so two cards
  // remain.
  lib.exec("DELETE FROM assets WHERE id='fin'");
  EXPECT_EQ(applied("agent:r1").size(), 2u);
  // A prompt of spaces alone is refused by the canvas code, as the prefix of the error shows.
  auto r = apply("agent:r2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(format_app_error(r.error()), "project canvas: agent prompt must not be empty");
}

}  // namespace
}  // namespace qv::core::marlinfold
