// The stage of a running local video job, as ComfyUI's WebSocket notices tell it. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::core::comfy {

struct ComfyProgress {
  std::string prompt_id;
  std::optional<double> value;  // steps done, only for step counters
  std::optional<double> max;    // present exactly when `value` is
  std::string label;
  friend bool operator==(const ComfyProgress&, const ComfyProgress&) = default;
};

// The stage label of a workflow node id, or nothing for nodes without one.
std::optional<std::string_view> comfy_stage_label(std::string_view node);

// Applies one text message of ComfyUI's socket to the latest reading: an "executing" or a sound
// "progress" notice of a labelled node replaces it; anything else leaves it as it was.
void apply_comfy_message(std::string_view text, std::optional<ComfyProgress>& progress);

}  // namespace qv::core::comfy
