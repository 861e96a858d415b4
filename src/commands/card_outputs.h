// What the commands of engines without a generation job (an OpenAI-compatible API, a local
// ComfyUI) do once their outputs are placed beside the card a run was started from.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/canvas/generation_projection.h"
#include "core/events.h"
#include "lib/dispatcher.h"
#include "support/log.h"

namespace qv::commands {

// Tells every window that the canvas changed. The outputs are in the library either way, so a
// canvas that refused them is only logged.
inline void announce_card_outputs(const lib::CallContext& ctx, std::string_view log_module,
                                  const core::canvas::CardOutputs& request,
                                  const Result<std::vector<std::string>>& placed) {
  if (!placed) {
    log::logger(log_module)
        ->warn("outputs not placed beside card {}: {}", request.source_node_id,
               format_app_error(placed.error()));
  } else if (!placed->empty()) {
    ctx.app().emit_event(
        core::events::kCreativeChanged,
        nlohmann::json{{"projectId", request.project_id}, {"nodeId", request.source_node_id}});
  }
}

}  // namespace qv::commands
