// The one background operation behind the environment command's install, prepare and
// start_existing: it installs (when needed) and starts the program's own ComfyUI, or starts an
// existing installation, waits for readiness and writes the outcome into the setup job. It
// reports nothing to its caller; the UI reads the setup job.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "comfy/comfy_install.h"
#include "comfy/comfy_start.h"
#include "core/comfy/discovery.h"
#include "core/comfy/setup_job.h"

namespace qv::net {
class CloudAccess;
}

namespace qv::comfy {

inline constexpr std::string_view kExistingLogFolder = "comfy-existing";

// Everything the environment command and its operation may be told; setup registers none, so
// the defaults hold, and tests register their own.
struct ComfySetupOptions {
  ComfyPackageOptions package;
  ComfyToolOptions tools;
  ComfyStartOptions start;
};

struct ComfySetupRun {
  std::shared_ptr<core::comfy::ComfySetupJob> job;
  core::comfy::CancelFlag cancel;
  std::string account_id;
  std::shared_ptr<net::CloudAccess> account;
  std::filesystem::path install_dir;
  std::filesystem::path local_data_dir;
  // The installation to start; none installs and starts the own one.
  std::optional<core::comfy::ComfyInstallation> existing;
  ComfySetupOptions options;
};

// Runs the operation to its end: an account watcher sets the cancel flag when the signed-in
// account changes; the end writes phase "ready", "failed" or "cancelled", the message and the
// own installation's layout into the job that owns `cancel`.
boost::asio::awaitable<void> install_or_start_comfy(ComfySetupRun run);

// The command line of the own installation in `install_dir`, listening on `port`.
platform::ProcessOptions own_comfy_process(const std::filesystem::path& install_dir,
                                           unsigned short port);
// The command line of a found installation (which must have a Python), listening on `port`.
platform::ProcessOptions existing_comfy_process(const core::comfy::ComfyInstallation& found,
                                                unsigned short port);

}  // namespace qv::comfy
