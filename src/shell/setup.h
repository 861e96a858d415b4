// The setup step: runs once before the main window shows and before any command is handled.
// It builds everything the command families take (ShellCore::deps), opens and migrates the
// library database, widens the local-file scope and starts the background tasks. Steps up to
// the start-up log line can fail the start-up, and so does a dependency left missing; later
// steps cannot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_config.h"
#include "core/file_workspace/state.h"
#include "shell/collect_setup.h"
#include "shell/screenshot_setup.h"
#include "shell/shell_core.h"
#include "support/app_error.h"

namespace qv::browsing::douyin_acquisition {
struct DouyinAcquisitionConfig;
}

namespace qv::shell {

// What a launch may put in place of the built-in parts (the test host's fake backend).
struct SetupOptions {
  // Replaces the built-in cloud configuration.
  std::optional<cloud::CloudClient> cloud_client;
  // The window host's windows, dialogs and clipboard for the screenshot tool (the test host's
  // fakes); the screen grabber and global keys default to the X11 ones.
  ScreenshotLayers screenshot;
  // The collect server's port and start-up report (the test host's).
  CollectSetup collect;
  // Replaces the Douyin acquisition's built-in hosts, waits and download seams (the test host's
  // loopback media host).
  std::shared_ptr<const browsing::douyin_acquisition::DouyinAcquisitionConfig> douyin;
  // Shown while a scheduled data-folder move copies at start, before any window opens: `done`
  // of `total` planned entries, called on the setup thread.
  std::function<void(std::uint64_t done, std::uint64_t total)> move_progress;
};

// Sets up the application on `core` for a launch with `args` (argument 0 included). What
// core.deps() holds already (a cloud access, install configurations) is kept.
Result<void> setup_app(ShellCore& core, const std::vector<std::string>& args,
                       SetupOptions options = {});

// The shared data-folder state from "file-workspace.json": a missing file is the empty
// configuration, another read failure an Io error, a malformed file the JSON error.
Result<std::shared_ptr<core::file_workspace::FileWorkspaceState>> load_file_workspace_config(
    const std::filesystem::path& config_file, const std::filesystem::path& default_root);

}  // namespace qv::shell
