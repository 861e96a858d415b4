// What the environment card shows: whether a ComfyUI that can run the built-in workflow answers
// on this machine, what is installed, and which setup an action may start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comfy/comfy_setup_task.h"
#include "core/comfy/discovery.h"
#include "core/comfy/setup_job.h"
#include "support/app_error.h"

namespace qv::comfy {

inline constexpr std::string_view kReadyEnvironmentText = "本机环境已就绪 · 模型与节点可用";

// The folders where ComfyUI Desktop keeps its configuration: "Comfy Desktop" and "ComfyUI" in
// $APPDATA when set, else in the user's configuration folder.
std::vector<std::filesystem::path> comfy_config_roots();

// Discovery with the configuration roots and the workflow's five model files.
std::vector<core::comfy::ComfyInstallation> discover_for_environment(
    const std::optional<std::filesystem::path>& chosen);

struct EnvironmentScan {
  std::string endpoint;  // the caller's, in normal form
  std::filesystem::path install_dir;
  std::vector<core::comfy::ComfyInstallation> found;
};

// The addresses to probe, in order: the caller's, the own and existing-start ports, 8000 and
// 8188, then each installation's; later duplicates dropped.
std::vector<std::string> probe_addresses(const EnvironmentScan& scan,
                                         const ComfyStartOptions& start);

// Lays out the own installation, probes every address at once and decides the phase ("ready",
// "unavailable", "stopped" or "missing" with the driver, disk and install verdicts). Blocking.
core::comfy::ComfyEnvironmentStatus detect_comfy_environment(const EnvironmentScan& scan,
                                                             const ComfySetupOptions& options);

// What `action` ("prepare", "install" or "start_existing") may start from `status`: an
// installation of `found` to start, or none for the own installation; else the refusal.
Result<std::optional<core::comfy::ComfyInstallation>> check_start_preconditions(
    std::string_view action, const core::comfy::ComfyEnvironmentStatus& status,
    const std::vector<core::comfy::ComfyInstallation>& found);

// `status` as a newly admitted setup shows it: "starting" or "installing" with its message.
core::comfy::ComfyEnvironmentStatus admitted_status(core::comfy::ComfyEnvironmentStatus status,
                                                    bool starts_existing);

}  // namespace qv::comfy
