// The terminal agents' tools wired to this program's engines and the cloud's understanding.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/local_agents/agent_z/tools.h"
#include "understanding/understand.h"

namespace qv {
class Runtime;
}
namespace qv::net {
class CloudAccess;
}

namespace qv::commands {

struct AgentZToolDeps {
  // Where the database work runs.
  Runtime* runtime = nullptr;
  // One Dreamina generation, and the CLI permit it shares with the generation jobs.
  core::agent_runs::LocalEngineRun engine;
  std::shared_ptr<AsyncSemaphore> dreamina_lock;
  db::SharedDatabase db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  std::shared_ptr<net::CloudAccess> cloud;
  understanding::UnderstandSettings understand;
  std::function<void(std::string_view event, nlohmann::json payload)> emit;
};

// Generations run on the Dreamina engine; captions come from the cloud.
std::unique_ptr<core::local_agents::agent_z::AgentZTools> make_agent_z_tools(AgentZToolDeps deps);

}  // namespace qv::commands
