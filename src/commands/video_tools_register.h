// The registrations of the video replication workspace and the video tools, called by
// register_all_commands.
#pragma once

#include "commands/command_deps.h"
#include "lib/dispatcher.h"

namespace qv::commands {

Result<void> register_video_replication_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_video_tool_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);

}  // namespace qv::commands
