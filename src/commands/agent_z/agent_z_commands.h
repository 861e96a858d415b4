// The Agent Z folders of this build, for the start-up step that takes up the bridge's inbox.
#pragma once

#include "core/local_agents/agent_z/workspace.h"

namespace qv::commands {

// The build-time bridge folder, QUORVELLE_AGENT_Z_CWD and the application data folder as now.
core::local_agents::agent_z::AgentZFolders agent_z_folders_of_this_build();

}  // namespace qv::commands
