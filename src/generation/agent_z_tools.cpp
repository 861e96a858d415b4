/*
 * Builds the terminal agents' tools by folding the engines and the model version getter into one
 * run function and handing the other dependencies through.
 */
#include "generation/agent_z_tools.h"

#include "generation/local_engine.h"
#include "providers/dreamina/provider_id.h"

namespace qv::generation {

// The bundle is used up by moving from it; runtime is copied as a bare pointer, so nothing here
// keeps it alive.
std::unique_ptr<core::local_agents::agent_z::AgentZTools> make_agent_z_tools(AgentZToolDeps deps) {
  return core::local_agents::agent_z::make_agent_z_tools(
      {.runtime = deps.runtime,
       .engine = local_engine_run(std::move(deps.engines), std::move(deps.dreamina_model_version)),
       .engine_provider = std::string(providers::dreamina::kDreaminaProviderId),
       .dreamina_lock = std::move(deps.dreamina_lock),
       .db = std::move(deps.db),
       .paths = std::move(deps.paths),
       .workspace = std::move(deps.workspace),
       .understand = std::move(deps.understand),
       .emit = std::move(deps.emit)});
}

}  // namespace qv::generation
