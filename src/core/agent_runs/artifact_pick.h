// Which of a run's visible artifacts stands for its final picture. Pure; used by the run
// projection and by the artifact import, which must agree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/agent_runs/run_record.h"

namespace qv::core::agent_runs {

struct PickedArtifact {
  std::string artifact_id;
  std::size_t position = 0;  // in the run's visible list
  std::string role;
  friend bool operator==(const PickedArtifact&, const PickedArtifact&) = default;
};

// Layout render runs (by skill, or by a render manifest in the snapshot): the first full-page
// screenshot, else the first viewport screenshot, else the first visible artifact. Other runs:
// the first "final_result", else none.
std::optional<PickedArtifact> pick_layout_render_screenshots(const CloudAgentRunRecord& run);

}  // namespace qv::core::agent_runs
