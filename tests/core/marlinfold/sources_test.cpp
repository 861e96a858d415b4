/*
 * Checks how back-fill sources are read from a library and turned into prompt turns, keys and node
 * estimates. The first tests seed a LibraryFile and read it through collect_backfill_sources,
 * which groups analyses and jobs by conversation and gathers agent runs. The later ones need no
 * database: source_of builds a generation source in memory, which goes to
 * build_prompt_node_payload or into a set for the estimates. Malformed JSON costs only the row or
 * field concerned, while a value of the wrong SQLite storage class fails the whole read.
 */
#include "core/marlinfold/sources.h"

#include <gtest/gtest.h>

#include "core/marlinfold/stable_ids.h"
#include "library_file.h"

namespace qv::core::marlinfold {
namespace {

using test::LibraryFile;

// Returns an empty set after a failed read, so the test is marked failed but continues. The
// streamed error() is evaluated only when the expectation fails, which is the only time there is
// an error to read.
BackfillSourceSet collect(LibraryFile& lib) {
  auto set = collect_backfill_sources(lib.db());
  EXPECT_TRUE(set.has_value()) << format_app_error(set.error());
  return set.value_or(BackfillSourceSet{});
}

// Source id -> "records/jobs" of every generation source.
std::map<std::string, std::string> shape(const BackfillSourceSet& set) {
  // Comparing the whole map also catches a conversation that should not be there, not just a wrong
  // count.
  std::map<std::string, std::string> out;
  for (const auto& [id, s] : set.generation_sources) {
    out[id] = std::to_string(s.records.size()) + "/" + std::to_string(s.jobs.size());
  }
  return out;
}

// The grouping key is the payload's conversation_id, then the session, mapped through
// generation_conversations where a row exists. A job without a conversation falls back to its own
// id, then to its row id.
TEST(BackfillSources, RecordsAndJobsAreGroupedByConversation) {
  struct Case {
    const char* name;
    std::function<void(LibraryFile&)> seed;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"sessions mapped to one conversation",
       [](LibraryFile& l) {
         l.exec(
             "INSERT INTO generation_conversations (session_id,conversation_id) VALUES "
             "('s1','conv'),('s2','conv')");
         l.meta("m1", "a1", R"({"session_id":"s1"})");
         l.meta("m2", "a2", R"({"session_id":"s2"})");
       },
       {{"conv", "2/0"}}},
      {"unmapped session",
       [](LibraryFile& l) { l.meta("m1", "a1", R"({"session_id":"s9"})"); },
       {{"s9", "1/0"}}},
      {"no grouping key, bad JSON, not an object",
       [](LibraryFile& l) {
         // None of these rows may open a source or fail the read. A job payload that is an array
         // or broken JSON is dropped, unlike the JSON null further down, which still counts under
         // its row id.
         l.meta("m1", "a1", R"({"prompt":"x"})");
         l.meta("m2", "a2", "{not json");
         l.meta("m3", "a3", R"(["conversation_id"])");
         l.job("j1", "[1]");
         l.job("j2", "{oops");
       },
       {}},
      {"a job without conversation, joined by an analysis naming it",
       [](LibraryFile& l) {
         // The payload id job-1 differs from the row id j1, so this also shows that the payload's
         // id is preferred. The analysis naming job-1 then lands in the same source, giving 1/1.
         l.job("j1", R"({"id":"job-1","prompt":"p"})");
         l.meta("m1", "a1", R"({"conversation_id":"job-1"})");
       },
       {{"job-1", "1/1"}}},
      {"null job payload takes the row id",
       [](LibraryFile& l) { l.job("row-7", "null"); },
       {{"row-7", "0/1"}}},
      {"conversation id wins over session",
       [](LibraryFile& l) {
         // Neither the session s nor the job's id x may appear as a source of its own.
         l.meta("m1", "a1", R"({"conversation_id":"c","session_id":"s"})");
         l.job("j1", R"({"conversation_id":"c","id":"x"})");
       },
       {{"c", "1/1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryFile lib;
    c.seed(lib);
    EXPECT_EQ(shape(collect(lib)), c.expected);
  }
}

TEST(BackfillSources, JobPayloadIsCompletedFromItsRowAndTimesAreTheEarliestPositive) {
  LibraryFile lib;
  // This payload lacks both id and created_at, so they are filled in from the row as row-1 and
  // 500.
  lib.job("row-1", R"({"conversation_id":"c"})", 500);
  lib.job("row-2", R"({"conversation_id":"c","id":"own","created_at":"soon"})", 300);
  lib.meta("m1", "a1", R"({"conversation_id":"c"})", 0);
  lib.meta("m2", "a2", R"({"conversation_id":"c"})", std::nullopt);
  const auto set = collect(lib);
  const auto& s = set.generation_sources.at("c");
  ASSERT_EQ(s.jobs.size(), 2u);
  // Ordered by row time: row-2 (300) first; it keeps its own id and its text time.
  EXPECT_EQ(s.jobs[0]["id"], "own");
  // The row time 300 decides the order but does not replace the payload's own value. That is why
  // the source's time below is 500 and not 300.
  EXPECT_EQ(s.jobs[0]["created_at"], "soon");
  EXPECT_EQ(s.jobs[1]["id"], "row-1");
  EXPECT_EQ(s.jobs[1]["created_at"], 500);
  EXPECT_EQ(s.created_at, 500);  // a text time and zero times do not count
}

TEST(BackfillSources, ProjectIsTheOneExistingProjectTheConversationNames) {
  struct Case {
    std::vector<const char*> projects;  // named by successive records
    std::optional<std::string> expected;
  };
  // Only names of existing projects count: two different ones leave the choice open and give none,
  // while an unknown name beside p2 does not get in its way.
  const std::vector<Case> cases = {
      {{"p1", "p1", "p1"}, "p1"}, {{"p1", "p2"}, std::nullopt}, {{"gone"}, std::nullopt},
      {{"gone", "p2"}, "p2"},     {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    LibraryFile lib;
    lib.project("p1");
    lib.project("p2");
    int i = 0;
    for (const char* p : c.projects) {
      const std::string n = std::to_string(i++);
      lib.meta("m" + n, "a" + n,
               std::string(R"({"conversation_id":"c","project_id":")") + p + "\"}");
    }
    // Without any record, the job supplies the source that at("c") needs. Its numeric project_id
    // must be ignored, not converted to text.
    if (c.projects.empty()) lib.job("j", R"({"conversation_id":"c","project_id":7})");
    const auto set = collect(lib);
    EXPECT_EQ(set.generation_sources.at("c").project_id, c.expected) << c.projects.size();
  }
}

TEST(BackfillSources, AgentRunsKeepOnlyUsableFields) {
  LibraryFile lib;
  lib.project("p1");
  lib.asset("a-final");
  lib.agent_run("r1", "draw", R"(["x","y"])", "p1", "a-final", R"({"run":{}})");
  // Broken JSON in the references or the snapshot empties that field only; the run itself is still
  // collected.
  lib.agent_run("r2", "draw", "not json", std::nullopt, std::nullopt, "{broken");
  // A run row naming a project that no longer exists (written while the keys were not checked).
  lib.exec("PRAGMA foreign_keys=OFF;");
  lib.agent_run("r3", "draw", "[]", "p-gone");
  // Turning enforcement back on does not check rows already stored, so r3 keeps its dangling
  // project in the table, and the collector has to drop it.
  lib.exec("PRAGMA foreign_keys=ON;");
  const auto set = collect(lib);
  const auto& r1 = set.agent_sources.at("r1");
  EXPECT_EQ(r1.reference_asset_ids, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r1.project_id, "p1");
  EXPECT_EQ(r1.final_asset_id, "a-final");
  EXPECT_TRUE(set.agent_sources.at("r2").reference_asset_ids.empty());
  EXPECT_TRUE(set.agent_sources.at("r2").snapshot.is_null());
  EXPECT_EQ(set.agent_sources.at("r3").project_id, std::nullopt);
}

TEST(BackfillSources, WrongStorageClassesFailTheWholeRead) {
  // SQLite stores a value its column's affinity cannot convert as it is, so each statement
  // succeeds and the wrong type is first met on reading.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"text in an integer column",
       "INSERT INTO analyses (id,asset_id,kind,payload,created_at) VALUES "
       "('m','a','generation_meta','{\"conversation_id\":\"c\"}','soon')"},
      {"blob payload",
       "INSERT INTO task_queue (id,kind,payload,status,created_at) VALUES "
       "('j','generation',X'7B7D','done',1)"},
      {"blob store path",
       "INSERT INTO assets (id,name,store_path,created_at) VALUES ('b','b',X'2F61',1)"},
      {"real run time",
       "INSERT INTO cloud_agent_runs (run_id,conversation_id,skill_id,status,intent_prompt,"
       "reference_asset_ids,snapshot_json,created_at,updated_at) VALUES "
       "('r','c','s','done','p','[]','{}',1.5,1)"},
  };
  for (const auto& [name, sql] : cases) {
    SCOPED_TRACE(name);
    LibraryFile lib;
    lib.asset("a");
    lib.exec(sql);
    // Called directly, since the collect helper would report the expected error as a test failure.
    auto set = collect_backfill_sources(lib.db());
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind(), AppError::Kind::Db) << format_app_error(set.error());
  }
}

// A table that is absent reads as empty instead of failing, so the analysis still yields its
// source with no jobs.
TEST(BackfillSources, MissingTablesContributeNothing) {
  LibraryFile lib;
  lib.meta("m1", "a1", R"({"conversation_id":"c"})");
  lib.exec("DROP TABLE task_queue; DROP TABLE cloud_agent_runs;");
  const auto set = collect(lib);
  EXPECT_EQ(shape(set), (std::map<std::string, std::string>{{"c", "1/0"}}));
  EXPECT_TRUE(set.agent_sources.empty());
}

// Builds the source with fixed values the tests rely on: analyses are named an-0, an-1 and so on
// with times 10, 11 and up, while the source's own time is 42. Jobs are taken as written, with
// nothing filled in from a row.
GenerationSource source_of(std::vector<std::pair<std::string, std::string>> records,
                           std::vector<std::string> jobs = {}) {
  GenerationSource s;
  s.id = "conv";
  s.created_at = 42;
  int i = 0;
  for (auto& [asset, payload] : records) {
    s.records.push_back({"an-" + std::to_string(i), asset, nlohmann::json::parse(payload), 10 + i});
    ++i;
  }
  for (auto& j : jobs) s.jobs.push_back(nlohmann::json::parse(j));
  return s;
}

// Turns come in the order their keys first appear, and the first record of a turn sets its prompt
// and time. Later records of the turn add only outputs, so the prompt "ignored" is lost.
TEST(PromptTurns, RecordsOfOneTurnShareItAndOthersOpenNewOnes) {
  const auto turns = build_prompt_node_payload(source_of({
      {"a1", R"({"turn_key":"A","job_id":"j","prompt":"cat","references":["/r1",3,"/r2"]})"},
      {"a2", R"({"turn_key":"B","prompt":"dog"})"},
      {"a3", R"({"turn_key":"A","prompt":"ignored"})"},
      {"a1", R"({"turn_key":"A"})"},
  }));
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].turn_key, "A");
  EXPECT_EQ(turns[0].job_id, "j");
  EXPECT_EQ(turns[0].prompt, "cat");
  EXPECT_EQ(turns[0].applied_prompt, "cat");
  EXPECT_EQ(turns[0].provider, "unknown");
  // The number 3 among the references is skipped, and the texts around it keep their order.
  EXPECT_EQ(turns[0].references, (std::vector<std::string>{"/r1", "/r2"}));
  // The fourth record names a1 again, which must not list that output twice.
  EXPECT_EQ(turns[0].outputs, (std::vector<std::string>{"a1", "a3"}));
  EXPECT_EQ(turns[0].created_at, 10);
  EXPECT_EQ(turns[1].turn_key, "B");
  // No job id of its own: derived from the analysis that opened the turn.
  EXPECT_EQ(turns[1].job_id, stable_backfill_id("job", "an-1"));
}

// With neither turn_key nor job_id, the key is session, prompt and applied prompt joined by NUL
// bytes, so equal texts in one session share a turn. The third record has a job id, which serves
// as its key.
TEST(PromptTurns, FallbackKeyKeepsNulSeparatedTexts) {
  const auto turns = build_prompt_node_payload(source_of({
      {"a1", R"({"session_id":"s","applied_prompt":"x"})"},
      {"a2", R"({"session_id":"s","applied_prompt":"x"})"},
      {"a3", R"({"job_id":"jj"})"},
  }));
  ASSERT_EQ(turns.size(), 2u);
  // The length is given because a plain C string would end at the first NUL. It adds up to 16
  // bytes: 2 for s and its NUL, 12 for four three-byte characters, 1 for the second NUL, 1 for x.
  EXPECT_EQ(turns[0].turn_key, std::string("s\0历史生成\0x", 2 + 12 + 1 + 1));
  EXPECT_EQ(turns[0].prompt, "历史生成");
  EXPECT_EQ(turns[0].outputs.size(), 2u);
  EXPECT_EQ(turns[1].turn_key, "jj");
}

// Only the first job makes the turn; job-2 adds none. The key is derived from the conversation id
// and the time is the source's 42, as there is no record to take them from.
TEST(PromptTurns, AConversationKnownOnlyFromAJobHasOneTurnWithoutOutputs) {
  const auto turns = build_prompt_node_payload(
      source_of({}, {R"({"id":"job-1","prompt":"p","references":["/a","/b"],"provider":"codex"})",
                     R"({"id":"job-2"})"}));
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].job_id, "job-1");
  EXPECT_EQ(turns[0].turn_key, stable_backfill_id("turn", "conv"));
  EXPECT_EQ(turns[0].provider, "codex");
  EXPECT_TRUE(turns[0].outputs.empty());
  EXPECT_EQ(turns[0].created_at, 42);
  EXPECT_TRUE(build_prompt_node_payload(source_of({})).empty());
}

// The version must be a JSON integer that fits a signed 64-bit value. So 2.0 is refused as a float
// and 9223372036854775808 as one above the maximum, while -3 passes.
TEST(PromptTurns, VisualProfileNeedsTextsAndAWholeVersion) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"profile_id":"v","version":2,"hash":"h"})", true},
      {R"({"profile_id":"v","version":-3,"hash":"h"})", true},
      {R"({"profile_id":"v","version":2.0,"hash":"h"})", false},
      {R"({"profile_id":"v","version":9223372036854775808,"hash":"h"})", false},
      {R"({"profile_id":"v","version":2})", false},
      {R"("v")", false},
  };
  for (const auto& [text, taken] : cases) {
    const auto value = nlohmann::json::parse(text);
    EXPECT_EQ(copy_visual_profile_capsule(&value).has_value(), taken) << text;
  }
}

// Ids may contain colons themselves, so only the first one separates: generation:c:1 has the id
// c:1. A key without a colon is taken whole as a generation id, and the kind is case-sensitive.
TEST(SourceKeys, SplitAtTheFirstColonAndOnlyAgentIsAnAgent) {
  const std::vector<std::tuple<const char*, const char*, const char*, bool>> cases = {
      {"generation:c:1", "generation", "c:1", false},
      {"agent:r", "agent", "r", true},
      {"Agent:r", "Agent", "r", false},
      {"plain", "generation", "plain", false},
  };
  for (const auto& [key, kind, id, agent] : cases) {
    const auto k = split_source_key(key);
    EXPECT_EQ(k.kind, kind);
    EXPECT_EQ(k.id, id);
    EXPECT_EQ(k.is_agent(), agent) << key;
  }
}

TEST(SourceEstimates, CountPromptReferenceOutputAndAgentCards) {
  BackfillSourceSet set;
  set.generation_sources["c"] = source_of({
      {"a1", R"({"turn_key":"A","references":["/r1","/r2"]})"},
      {"a2", R"({"turn_key":"A"})"},
      {"a3", R"({"turn_key":"A"})"},
  });
  AgentSource run;
  run.run_id = "r";
  run.reference_asset_ids = {"x", "y", "z"};
  set.agent_sources["r"] = run;
  // Reuses the same run, so f keeps the three references and differs from r only in its id and
  // final asset.
  run.run_id = "f";
  run.final_asset_id = "fin";
  set.agent_sources["f"] = run;
  // One prompt, two references and three outputs make 6. An agent run counts two cards plus its
  // references, 2 + 3 = 5, and one more for a final asset.
  EXPECT_EQ(estimate_source_nodes(set, "generation:c"), 6u);
  EXPECT_EQ(estimate_source_nodes(set, "agent:r"), 5u);
  EXPECT_EQ(estimate_source_nodes(set, "agent:f"), 6u);
  // Unknown keys give zero for both the estimate and the time, not an error.
  EXPECT_EQ(estimate_source_nodes(set, "agent:none"), 0u);
  EXPECT_EQ(source_created_at(set, "generation:none"), 0);
}

}  // namespace
}  // namespace qv::core::marlinfold
