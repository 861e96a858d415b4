// The program's own ComfyUI installation: whether this machine can run the pinned package (a
// recent NVIDIA driver and the archive tool), and the installation steps from the folder rules
// through the downloads and the unpacking to models.yaml and ready.txt.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "comfy/comfy_download.h"
#include "core/comfy/pinned_package.h"
#include "core/comfy/setup_job.h"
#include "support/app_error.h"

namespace qv::net {
class CloudAccess;
}

namespace qv::comfy {

inline constexpr std::string_view kNoDriverText = "未检测到 NVIDIA 驱动，请安装显卡驱动后重新检测";
inline constexpr std::string_view kDriverBrokenText = "NVIDIA 驱动不可用，请先安装或更新驱动";
inline constexpr std::string_view kDriverTooOldText =
    "此安装包需要 NVIDIA 580 或更新驱动，请更新驱动后重新检测";
inline constexpr std::string_view kNoTarText =
    "未找到 Windows tar 解压工具，请更新 Windows 或连接已有 ComfyUI";
inline constexpr std::string_view kWindowsOnlyText = "此安装包仅支持 Windows，请连接已有 ComfyUI";
inline constexpr std::string_view kUnpackFailedText =
    "解压失败，请检查磁盘空间与 Windows tar 版本后重试";
inline constexpr std::string_view kUnpackingText = "正在解压 ComfyUI 与 Python 环境…";

// The outside tools of the check and the unpacking. Each run is bounded: a wedged driver must
// not hang every detection; a time-out counts as that tool's failure.
struct ComfyToolOptions {
  std::filesystem::path nvidia_smi = "nvidia-smi";
  // Unpacks 7z archives, as Windows' tar.exe does.
  std::filesystem::path tar = "bsdtar";
  std::chrono::milliseconds limit{std::chrono::seconds(15)};
  std::chrono::milliseconds unpack_poll{250};
};

// What is installed and from where. The built-in package is a Windows build that cannot run
// here, so it is refused before anything is fetched; tests install packages made to run here.
struct ComfyPackageOptions {
  core::comfy::PinnedPackage package = core::comfy::comfy_pinned_package();
  bool runs_here = false;
  std::string hub_base = std::string(core::comfy::kDefaultModelHubBase);
  std::string hub_domain = std::string(kDefaultHubDomain);
  std::string storage_host = std::string(kDefaultStorageHost);
  DownloadNetOptions net;
  std::chrono::milliseconds retry_unit{std::chrono::seconds(1)};
};

// Whether one line of nvidia-smi's driver versions names major version 580 or later.
bool driver_line_passes(std::string_view line);

// Nothing when the machine can install the package, else the text to show: kWindowsOnlyText for
// a package that cannot run here, then the driver texts, then kNoTarText. Runs two programs and
// waits for them (each within `tools.limit`): call it on a blocking thread.
std::optional<std::string> check_nvidia_driver(const ComfyPackageOptions& package,
                                               const ComfyToolOptions& tools);

struct OwnInstall {
  std::filesystem::path install_dir;
  std::filesystem::path local_data_dir;
  core::comfy::CancelFlag cancel;
  std::string account_id;
  std::shared_ptr<net::CloudAccess> account;
  std::shared_ptr<core::comfy::ComfySetupJob> job;
  ComfyPackageOptions package;
  ComfyToolOptions tools;
};

// The steps up to the start: the driver check, the folder rules and claim, then (unless the
// layout is already complete) the licence texts, every pinned file, the unpacking (the tool
// killed when the guard fails meanwhile), models.yaml and ready.txt. Nothing written is removed
// on failure, so the next run resumes.
boost::asio::awaitable<Result<void>> install_own_comfy(const OwnInstall& install);

}  // namespace qv::comfy
