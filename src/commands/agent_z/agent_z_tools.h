// The two tools the terminal agents' bridge asks the program to run: a Dreamina generation into
// the library, and an understanding of a library picture kept as one more caption section.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/agent_runs/local_task.h"
#include "core/assets/ingest.h"
#include "core/file_workspace/state.h"
#include "core/local_agents/agent_z/rpc.h"
#include "db/database.h"
#include "support/async_semaphore.h"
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

std::unique_ptr<core::local_agents::agent_z::AgentZTools> make_agent_z_tools(AgentZToolDeps deps);

}  // namespace qv::commands
