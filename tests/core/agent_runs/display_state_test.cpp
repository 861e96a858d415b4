/*
 * Checks which of a run's artifacts are shown, and in what order, given its snapshot and skill id.
 * A version 1 selection in a result.ready event or a render manifest replaces the default choice,
 * which takes visible images by role. Each case builds a snapshot as JSON text around the same
 * five artifacts, unless it needs its own, and compares the whole list, so order and repeats
 * count.
 */
#include "core/agent_runs/display_state.h"

#include <gtest/gtest.h>

namespace qv::core::agent_runs {
namespace {

using List = std::vector<DisplayArtifact>;

// Four images and one non-image: a1 final, a2 stage, a3 viewport screenshot, a4 hidden final.
constexpr const char* kArtifacts =
    R"("artifacts":[{"id":"a1","role":"final_result","mime":"image/png"},)"
    R"({"id":"a2","role":"stage_result","mime":"image/jpeg","user_visible":true},)"
    R"({"id":"a3","role":"viewport_screenshot","mime":"image/png"},)"
    R"({"id":"a4","role":"final_result","mime":"image/png","user_visible":false},)"
    R"({"id":"a5","role":"final_result","mime":"text/html"}])";

// kArtifacts is a bare member without braces. The comma is added only when something follows,
// since JSON allows none at the end.
std::string snapshot_with(const std::string& rest) {
  return "{" + std::string(kArtifacts) + (rest.empty() ? "" : "," + rest) + "}";
}

// ids is pasted in as raw JSON, which lets a case put numbers or unknown ids into the list.
std::string selection(int seq, const std::string& ids, int version = 1) {
  return R"({"type":"result.ready","seq":)" + std::to_string(seq) +
         R"(,"display_payload":{"selectionVersion":)" + std::to_string(version) +
         R"(,"visibleArtifactIds":)" + ids + "}}";
}

// An empty selection is still an answer: seq 9 with no ids beats seq 3 with a1 and shows nothing.
// A selection may also name a3, whose role the default choice leaves out, but it cannot bring back
// the hidden a4. In the manifest case a1 is dropped because its output claims another role than
// the artifact has, a4 because it is hidden, and "x" because it is no object.
TEST(DisplayState, SourcesInOrder) {
  const struct {
    const char* name;
    std::string snapshot;
    std::string skill;
    List want;
  } cases[] = {
      {"roles: result images in array order, screenshots and hidden left out",
       snapshot_with(""),
       "",
       {{"a1", "final_result"}, {"a2", "stage_result"}}},
      {"newest selection wins even when empty",
       snapshot_with(R"("events":[)" + selection(3, R"(["a1"])") + "," + selection(9, "[]") + "]"),
       "",
       {}},
      {"equal seq: the later event",
       snapshot_with(R"("events":[)" + selection(4, R"(["a1"])") + "," +
                     selection(4, R"(["a3","a2"])") + "]"),
       "",
       {{"a3", "viewport_screenshot"}, {"a2", "stage_result"}}},
      {"selection skips non-texts, unknown, hidden and non-image ids; repeats stay",
       snapshot_with(R"("events":[)" + selection(1, R"([7,"zz","a4","a5","a1","a1"])") + "]"),
       "",
       {{"a1", "final_result"}, {"a1", "final_result"}}},
      {"selection version 2 is not a selection",
       snapshot_with(R"("events":[)" + selection(1, R"(["a3"])", 2) + "]"),
       "",
       {{"a1", "final_result"}, {"a2", "stage_result"}}},
      {"selection without a list falls through to the roles",
       snapshot_with(R"("events":[{"type":"result.ready","seq":1,)"
                     R"("display_payload":{"selectionVersion":1}}])"),
       "",
       {{"a1", "final_result"}, {"a2", "stage_result"}}},
      {"render manifest: outputs whose role matches a visible image",
       snapshot_with(R"("renderManifest":{"outputs":[{"artifactId":"a3","role":)"
                     R"("viewport_screenshot"},{"artifactId":"a1","role":"viewport_screenshot"},)"
                     R"({"artifactId":"a4","role":"final_result"},{"artifactId":"a2","role":)"
                     R"("stage_result"},"x"]})"),
       "",
       {{"a3", "viewport_screenshot"}, {"a2", "stage_result"}}},
      {"layout render skill without a manifest shows nothing",
       snapshot_with(""),
       "quorvelle-html-layout-render",
       {}},
      {"first matching artifact decides even if a later one is visible",
       R"({"artifacts":[{"id":"d","role":"final_result","mime":"image/png","user_visible":false},)"
       R"({"id":"d","role":"final_result","mime":"image/png"}],"events":[)" +
           selection(1, R"(["d"])") + "]}",
       "",
       {}},
      {"not an object", "[1,2]", "", {}},
  };
  for (const auto& c : cases) {
    const auto snapshot = nlohmann::json::parse(c.snapshot);
    // The two skills differ only when there is nothing to go by: an empty id falls back to the
    // roles, the layout render skill does not.
    EXPECT_EQ(read_run_display_state(snapshot, c.skill), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::core::agent_runs
