/*
 * Looks for the artifact that stands for the run's picture by searching the visible list for one
 * role at a time; the kind of run decides which roles are tried.
 */
#include "core/agent_runs/artifact_pick.h"

#include <initializer_list>
#include <string_view>

#include "core/agent_runs/display_state.h"

namespace qv::core::agent_runs {

std::optional<PickedArtifact> pick_layout_render_screenshots(const CloudAgentRunRecord& run) {
  const auto list = read_run_display_state(run);
  auto first_with = [&](std::string_view role) -> std::optional<PickedArtifact> {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].role == role) return PickedArtifact{list[i].artifact_id, i, list[i].role};
    }
    return std::nullopt;
  };
  const bool layout_run =
      run.skill_id == kHtmlLayoutRenderSkill || render_manifest_outputs(run.snapshot) != nullptr;
  if (!layout_run) return first_with("final_result");
  // Role outranks position: with a viewport screenshot at 0 and a full-page one at 3, position 3
  // is returned.
  for (std::string_view role : {"full_page_screenshot", "viewport_screenshot"}) {
    if (auto picked = first_with(role)) return picked;
  }
  if (list.empty()) return std::nullopt;
  return PickedArtifact{list.front().artifact_id, 0, list.front().role};
}

}  // namespace qv::core::agent_runs
