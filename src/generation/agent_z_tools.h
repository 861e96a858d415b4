// The terminal agents' tools on this program's engines: their generations run on the Dreamina
// engine, under the CLI permit the generation jobs share.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/local_agents/agent_z/tools.h"
#include "generation/engines.h"

namespace qv {
class Runtime;
}

namespace qv::generation {

struct AgentZToolDeps {
  // Where the database work runs.
  Runtime* runtime = nullptr;
  // The engines the Dreamina generation is made from, and the model version read at each one.
  std::shared_ptr<GenerationEngines> engines;
  std::function<std::optional<std::string>()> dreamina_model_version;
  std::shared_ptr<AsyncSemaphore> dreamina_lock;
  db::SharedDatabase db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  // Where the captions come from.
  core::local_agents::agent_z::CaptionUnderstanding understand;
  std::function<void(std::string_view event, nlohmann::json payload)> emit;
};

// Each generation is one unrecorded run of the Dreamina engine (`local_engine_run`), its
// pictures recorded with the Dreamina provider id.
std::unique_ptr<core::local_agents::agent_z::AgentZTools> make_agent_z_tools(AgentZToolDeps deps);

}  // namespace qv::generation
