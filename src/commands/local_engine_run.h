// One generation with the engine a provider id names, outside any generation job: what an agent
// run's local task and a terminal agent's tool ask of the program's own engines.
#pragma once

#include <memory>

#include "core/agent_runs/local_task.h"

namespace qv::generation {
class GenerationEngines;
}
namespace qv::lib {
class SettingsState;
}

namespace qv::commands {

// "jimeng" takes the Dreamina model version of the settings as they are at the call. The engine's
// progress is dropped; no CLI permit is taken here.
core::agent_runs::LocalEngineRun local_engine_run(
    std::shared_ptr<generation::GenerationEngines> engines,
    std::shared_ptr<lib::SettingsState> settings);

}  // namespace qv::commands
