/*
 * Determines the state of ComfyUI on this machine and what may be started from it. Addresses from
 * the scan and the configured ports are probed in parallel, and the outcomes, the installations
 * found and the install conditions are reduced to one status with a phase, an endpoint and a
 * message. A start request is then checked against that status and yields either an installation
 * to launch or none, after which the status moves on to "starting" or "installing".
 */
#include "comfy/comfy_environment.h"

#include <algorithm>
#include <thread>

#include "core/comfy/endpoint.h"
#include "core/comfy/portable_layout.h"
#include "core/comfy/workflow.h"
#include "platform/app_paths.h"

namespace qv::comfy {
namespace {

namespace cc = core::comfy;

constexpr std::string_view kNoPythonToStartText =
    "未找到可直接启动的 Python 环境，请在环境设置中选择完整安装目录，或在 ComfyUI Desktop 中启动";

// The result has one slot per address in the same order. The vector gets its full size first, and
// each thread writes only its own slot, so no lock is needed and no reallocation can move the
// slots.
std::vector<ComfyProbe> probe_all(const ComfyHttpClient& client,
                                  const std::vector<std::string>& addresses,
                                  std::chrono::milliseconds request_limit) {
  std::vector<ComfyProbe> outcomes(addresses.size());
  {
    // Leaving this scope joins the threads, so the outcomes are complete before they are returned.
    std::vector<std::jthread> probes;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      // The index is captured by value, since the loop changes its own `i` while the threads run.
      probes.emplace_back(
          [&, i] { outcomes[i] = probe_comfy_service(client, addresses[i], request_limit); });
    }
  }
  return outcomes;
}

// Phase "missing": whether the own installation may be set up, with the reason appended.
void judge_install(cc::ComfyEnvironmentStatus& status, const std::filesystem::path& install_dir,
                   const ComfySetupOptions& options) {
  // A driver reason ends the check before the disk is looked at, and can_install keeps the value
  // it came with.
  if (auto reason = check_nvidia_driver(options.package, options.tools)) {
    status.message += "。" + *reason;
    return;
  }
  // The space requirement applies to a new installation only: once status.installed is set, a
  // nearly full disk does not block it. A failed query blocks both cases.
  auto free = cc::free_space_for_install(install_dir);
  if (!free) {
    status.message += "。无法检查安装磁盘：" + format_app_error(free.error());
  } else if (*free >= status.required_bytes || status.installed) {
    status.can_install = true;
  } else {
    status.message += "。安装磁盘空间不足，请更换位置";
  }
}

}  // namespace

std::vector<std::filesystem::path> comfy_config_roots() {
  std::optional<std::filesystem::path> base;
  // An empty APPDATA is treated like an unset one and falls back to the user's configuration
  // directory.
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) {
    base = std::filesystem::path(appdata);
  } else {
    base = platform::user_config_dir();
  }
  if (!base) return {};
  return {*base / "Comfy Desktop", *base / "ComfyUI"};
}

std::vector<cc::ComfyInstallation> discover_for_environment(
    const std::optional<std::filesystem::path>& chosen) {
  std::vector<std::string_view> names;
  for (const auto& f : cc::kModelFiles) names.push_back(f.file_name);
  const auto roots = comfy_config_roots();
  return cc::discover_comfy_installs(roots, chosen, names);
}

// The order matters, because the first address with a given outcome supplies the endpoint.
// Duplicates keep their first position: A, B, A, C becomes A, B, C, so no service is probed twice
// under the same address.
std::vector<std::string> probe_addresses(const EnvironmentScan& scan,
                                         const ComfyStartOptions& start) {
  std::vector<std::string> all = {scan.endpoint, loopback_endpoint(start.own_port),
                                  loopback_endpoint(start.existing_port)};
  for (auto port : start.other_ports) all.push_back(loopback_endpoint(port));
  for (const auto& found : scan.found) all.push_back(found.endpoint);
  std::vector<std::string> unique;
  for (auto& address : all) {
    if (std::find(unique.begin(), unique.end(), address) == unique.end())
      unique.push_back(std::move(address));
  }
  return unique;
}

cc::ComfyEnvironmentStatus detect_comfy_environment(const EnvironmentScan& scan,
                                                    const ComfySetupOptions& options) {
  auto status = cc::comfy_portable_layout(scan.install_dir, options.package.package,
                                          loopback_endpoint(options.start.own_port));
  for (const auto& found : scan.found) status.existing.push_back(cc::installation_entry(found));

  const ComfyHttpClient client(
      {.connect = std::chrono::seconds(2), .request = std::chrono::seconds(45)});
  const auto addresses = probe_addresses(scan, options.start);
  const auto outcomes = probe_all(client, addresses, options.start.probe_request);

  // Finds the first match in address order, not the first service to answer, so the choice does
  // not depend on thread timing.
  auto pick = [&](ComfyProbe::Kind kind) {
    return std::find_if(outcomes.begin(), outcomes.end(),
                        [&](const ComfyProbe& p) { return p.kind == kind; });
  };
  // A ready service wins from any position: if address 0 failed and address 2 is ready, the status
  // names address 2. A failed one in turn hides installations that are merely stopped.
  if (auto ready = pick(ComfyProbe::kReady); ready != outcomes.end()) {
    status.phase = "ready";
    // Outcomes and addresses share their indexes, so the iterator's offset leads back to the
    // address.
    status.endpoint = addresses[ready - outcomes.begin()];
    status.message = std::string(kReadyEnvironmentText);
  } else if (auto failed = pick(ComfyProbe::kFailed); failed != outcomes.end()) {
    status.phase = "unavailable";
    status.endpoint = addresses[failed - outcomes.begin()];
    status.message =
        "服务尚未通过检查（" + status.endpoint + "）：" + format_app_error(*failed->error);
  } else if (!scan.found.empty()) {
    const auto& first = scan.found.front();
    status.phase = "stopped";
    status.endpoint = first.endpoint;
    status.message = "已找到 " + first.name + "，但服务未启动。" +
                     (first.can_start ? "可直接启动已有环境，无需重新下载。"
                                      : "请在 ComfyUI Desktop 中启动后重新检测。");
  } else {
    judge_install(status, scan.install_dir, options);
  }
  return status;
}

// An error refuses the action, a filled optional names the existing installation to launch, and an
// empty one means going on with the own installation.
Result<std::optional<cc::ComfyInstallation>> check_start_preconditions(
    std::string_view action, const cc::ComfyEnvironmentStatus& status,
    const std::vector<cc::ComfyInstallation>& found) {
  if (action == "start_existing" && status.phase != "stopped") {
    return fail(other_error("已有服务正在响应或检查未通过，请先核对服务状态，避免重复启动"));
  }
  if (action == "start_existing" || (action == "prepare" && status.phase == "stopped")) {
    // Only the first installation is considered, the same one that the "stopped" status describes.
    if (found.empty() || !found.front().can_start) return fail(other_error(kNoPythonToStartText));
    return std::optional<cc::ComfyInstallation>(found.front());
  }
  // The message already contains the reason that judge_install appended, such as a lack of disk
  // space.
  if (!status.can_install) return fail(other_error(status.message));
  // A "prepare" request does not trigger a download; it needs the own installation to be there
  // already.
  if (action == "prepare" && !status.installed) {
    return fail(other_error("尚未安装本机环境，请先点击卡片中的“一键下载并安装”，完成后再运行"));
  }
  return std::optional<cc::ComfyInstallation>();
}

// Changes only the phase and the message; the other fields carry over from the status passed in.
cc::ComfyEnvironmentStatus admitted_status(cc::ComfyEnvironmentStatus status,
                                           bool starts_existing) {
  if (starts_existing || status.installed) {
    status.phase = "starting";
    status.message = "正在启动已有 ComfyUI 并检查模型…";
  } else {
    status.phase = "installing";
    status.message = "正在准备本机环境…";
  }
  return status;
}

}  // namespace qv::comfy
