// Which of a run's artifacts are its visible result, decided from the snapshot alone: the
// artifacts the newest result selection names, else the outputs of a layout render's manifest,
// else the snapshot's result images. Pure; never fails.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_runs/run_record.h"

namespace qv::core::agent_runs {

inline constexpr std::string_view kHtmlLayoutRenderSkill = "quorvelle-html-layout-render";

struct DisplayArtifact {
  std::string artifact_id;
  std::string role;
  friend bool operator==(const DisplayArtifact&, const DisplayArtifact&) = default;
};

// The array at /renderManifest/outputs, or nullptr.
const nlohmann::json* render_manifest_outputs(const nlohmann::json& snapshot);

// The visible artifacts in display order; the same id may appear twice.
std::vector<DisplayArtifact> read_run_display_state(const nlohmann::json& snapshot,
                                                    std::string_view skill_id);
std::vector<DisplayArtifact> read_run_display_state(const CloudAgentRunRecord& run);

}  // namespace qv::core::agent_runs
