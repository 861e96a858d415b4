// The two tools the terminal agents' bridge asks the program to run: a generation into the
// library, and an understanding of a library picture kept as one more caption section.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_runs/local_task.h"
#include "core/assets/ingest.h"
#include "core/file_workspace/state.h"
#include "core/local_agents/agent_z/rpc.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/async_semaphore.h"

namespace qv {
class Runtime;
}

namespace qv::core::local_agents::agent_z {

// What the understanding answered, and the provider label the caption records.
struct CaptionAnswer {
  std::string text;
  std::optional<std::string> session_id;
  std::string provider;
};

// Asks for a caption of one picture with `instruction`; choosing the provider may fail too.
using CaptionUnderstanding = std::function<boost::asio::awaitable<Result<CaptionAnswer>>(
    std::string instruction, std::filesystem::path image)>;

struct AgentZToolDeps {
  // Where the database work runs.
  Runtime* runtime = nullptr;
  // One unrecorded generation with the engine `engine_provider` names (also the pictures'
  // source), and the CLI permit it shares with the generation jobs.
  agent_runs::LocalEngineRun engine;
  std::string engine_provider;
  std::shared_ptr<AsyncSemaphore> dreamina_lock;
  db::SharedDatabase db;
  std::shared_ptr<assets::LibraryPaths> paths;
  std::shared_ptr<file_workspace::FileWorkspaceState> workspace;
  CaptionUnderstanding understand;
  std::function<void(std::string_view event, nlohmann::json payload)> emit;
};

// `dreamina_generate` checks its arguments ("prompt", up to 10 "images" of the library, "ratio"),
// runs the engine under the permit, ingests every picture it made and answers their ids and
// stored paths. `understand_asset` finds the picture in the library by its stored path, asks for
// a caption and appends it to the picture's newest caption as section "agentz-<local time>".
std::unique_ptr<AgentZTools> make_agent_z_tools(AgentZToolDeps deps);

}  // namespace qv::core::local_agents::agent_z
