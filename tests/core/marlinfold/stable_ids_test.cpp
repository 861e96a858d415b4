/*
 * Pins the exact text of ids: hashed backfill ids, the card keys of generation conversations and
 * agent runs, and the mapping id of a final artifact. The tests build small sources in memory and
 * compare whole strings, so key order counts as well. The hash is checked against the system's
 * sha256sum program, which must be present where the tests run, and generation keys are checked
 * against the canvas core's own id function.
 */
#include "core/marlinfold/stable_ids.h"

#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "core/canvas/projection.h"
#include "library_file.h"

namespace qv::core::marlinfold {
namespace {

// The digest as the system's own sha256sum computes it over the same bytes.
std::string sha256sum_prefix(const std::string& bytes) {
  test::ScratchDir dir;
  test::write_file(dir / "input", bytes);
  const std::string out = test::run_program_output("sha256sum", {(dir / "input").string()});
  // sha256sum prints the hex digest before the file name, so 24 characters are the first 12 bytes
  // of the digest.
  return out.substr(0, 24);
}

TEST(StableBackfillId, MatchesTheKnownValueAndTheSystemDigest) {
  EXPECT_EQ(stable_backfill_id("job", "abc"), "history-job-3997624cb77aa93f1c32fe3e");
  // The explicit length 10 keeps the NUL and the text behind it; built from the bare literal, the
  // value would end at "nul".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"job", "abc"},
      {"thread", "generation:conv:with:colons"},
      {"agent-launch", "运行-1"},
      {"turn", std::string("nul\0inside", 10)},
      {"job", ""},
  };
  for (const auto& [prefix, value] : cases) {
    const std::string id = stable_backfill_id(prefix, value);
    const std::string scheme = std::string("project-canvas-v2") + '\0' + prefix + '\0' + value;
    EXPECT_EQ(id, "history-" + prefix + "-" + sha256sum_prefix(scheme)) << prefix;
  }
}

GenerationSource one_turn_source() {
  GenerationSource s;
  s.id = "conv";
  for (const char* asset : {"o1", "o2", "o3"}) {
    s.records.push_back(
        {std::string("an-") + asset, asset,
         nlohmann::json::parse(R"({"job_id":"j","turn_key":"t","references":["/a","/b"]})"), 1});
  }
  return s;
}

TEST(NodeKeys, GenerationKeysFollowTurnsInCardOrder) {
  // Three records of one turn give one prompt, one parent and one key per reference position, not
  // three of each; only the outputs are keyed by asset.
  EXPECT_EQ(generation_node_keys(one_turn_source()),
            (std::vector<std::string>{"gen-prompt:j:t:0", "gen-parent:j:t:0", "gen-reference:j:t:0",
                                      "gen-reference:j:t:1", "gen-output:j:t:o1",
                                      "gen-output:j:t:o2", "gen-output:j:t:o3"}));
  EXPECT_TRUE(generation_node_keys(GenerationSource{}).empty());
}

// The colon in the job and the NUL in the turn would expose keys joined differently from the
// canvas ids. Without references there are three keys.
TEST(NodeKeys, AreTheIdsTheCanvasCoreGivesItsCards) {
  GenerationSource s;
  s.id = "conv";
  const std::string job = "j:1";
  const std::string turn("t\0:x", 4);
  s.records.push_back({"an", "out", nlohmann::json{{"job_id", job}, {"turn_key", turn}}, 1});
  const auto keys = generation_node_keys(s);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], canvas::stable_projection_id("gen-prompt", job, turn, "0"));
  EXPECT_EQ(keys[1], canvas::stable_projection_id("gen-parent", job, turn, "0"));
  EXPECT_EQ(keys[2], canvas::stable_projection_id("gen-output", job, turn, "out"));
}

TEST(NodeKeys, AgentKeysNameLaunchGroupReferencesAndTheVisibleArtifact) {
  const std::string launch = stable_backfill_id("agent-launch", "r");
  AgentSource run;
  run.run_id = "r";
  EXPECT_EQ(agent_node_keys(run),
            (std::vector<std::string>{"agent-prompt:" + launch + ":0:0", "agent-group:r:0:0"}));

  struct Case {
    const char* snapshot;
    const char* artifact;
  };
  // The first artifact that is not hidden and has a string id is named. Only a boolean false
  // hides: "no" still counts as visible, while the numeric id 5 falls back to "legacy-final".
  const std::vector<Case> cases = {
      {"{}", "legacy-final"},
      {R"({"artifacts":[]})", "legacy-final"},
      {R"({"artifacts":[{"id":"hidden","user_visible":false},{"id":"shown"}]})", "shown"},
      {R"({"artifacts":[{"id":"a","user_visible":"no"}]})", "a"},
      {R"({"artifacts":[{"id":5}]})", "legacy-final"},
      {R"({"artifacts":[{"id":"x","user_visible":false}]})", "legacy-final"},
  };
  // Reference keys carry the position, 0 and 1, and not the asset id.
  run.reference_asset_ids = {"deleted-asset", "other"};
  run.final_asset_id = "fin";
  for (const auto& c : cases) {
    run.snapshot = nlohmann::json::parse(c.snapshot);
    const auto keys = agent_node_keys(run);
    ASSERT_EQ(keys.size(), 5u);
    EXPECT_EQ(keys[2], "agent-reference:" + launch + ":0:0");
    EXPECT_EQ(keys[3], "agent-reference:" + launch + ":0:1");
    EXPECT_EQ(keys[4], std::string("agent-artifact:r:0:") + c.artifact) << c.snapshot;
  }
}

TEST(FinalArtifactMappingId, OnlyTheFallbackIsMadeTheRunsOwn) {
  const struct {
    const char* run;
    const char* artifact;
    const char* mapping;
  } cases[] = {
      {"r", "legacy-final", "r:legacy-final"},
      {"run:2", "legacy-final", "run:2:legacy-final"},
      {"r", "art-1", "art-1"},
      {"r", "Legacy-Final", "Legacy-Final"},
      {"r", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(final_artifact_mapping_id(c.run, c.artifact), c.mapping) << c.artifact;
  }
}

}  // namespace
}  // namespace qv::core::marlinfold
