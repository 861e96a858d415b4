/*
 * Builds the terminal agents' tools by moving the caller's dependencies into the core factory's
 * options, fixing two choices on the way: Dreamina is the engine provider, and understanding is
 * the cloud caption tool made from the cloud access and the settings.
 */
#include "commands/agent_z/agent_z_tools.h"

#include "providers/dreamina/provider_id.h"
#include "understanding/caption_tool.h"

namespace qv::commands {

std::unique_ptr<core::local_agents::agent_z::AgentZTools> make_agent_z_tools(AgentZToolDeps deps) {
  return core::local_agents::agent_z::make_agent_z_tools(
      {.runtime = deps.runtime,
       .engine = std::move(deps.engine),
       .engine_provider = std::string(providers::dreamina::kDreaminaProviderId),
       .dreamina_lock = std::move(deps.dreamina_lock),
       .db = std::move(deps.db),
       .paths = std::move(deps.paths),
       .workspace = std::move(deps.workspace),
       .understand = understanding::cloud_caption_understanding(std::move(deps.cloud),
                                                                std::move(deps.understand)),
       .emit = std::move(deps.emit)});
}

}  // namespace qv::commands
