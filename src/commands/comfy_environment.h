// What the ComfyUI environment commands are built with.
#pragma once

#include <memory>

#include "comfy/comfy_setup_task.h"
#include "commands/family_rows.h"
#include "core/comfy/setup_job.h"
#include "net/cloud_access.h"

namespace qv::commands {

// What the environment command takes: the program's one setup slot (one setup at a time), the
// setup's options and the account.
struct EnvironmentCommands {
  std::shared_ptr<core::comfy::ComfySetupJob> slot;
  comfy::ComfySetupOptions options;
  std::shared_ptr<net::CloudAccess> cloud;

  static EnvironmentCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
