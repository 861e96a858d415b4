// Which ComfyUI addresses the program talks to, and where its own ComfyUI installation lives.
//
// ComfyUI is reached only on this machine and only over plain HTTP; every address the user or a
// record hands in passes check_comfy_endpoint first, and the normal form it gives is the one
// passed on and compared. Pure or plain file-system code; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv::core::comfy {

inline constexpr std::string_view kInstallFolderName = "Quorvelle-ComfyUI";
inline constexpr std::string_view kInstallLocationFileName = "comfy-install-location.json";
inline constexpr std::string_view kSetupMarkerName = "quorvelle-setup.txt";
inline constexpr std::string_view kPackageId = "h3-v1-comfy-0.42.1";

inline constexpr std::string_view kEndpointUnparsableText =
    "请输入本机 ComfyUI 地址，例如 http://127.0.0.1:8000";
inline constexpr std::string_view kEndpointRefusedText =
    "ComfyUI 仅支持本机 HTTP 地址（127.0.0.1、localhost 或 [::1]），不能包含路径或凭据";

// The normal form "http://" host [":" port] of a loopback HTTP address, parsed as a browser
// would (127.1 → 127.0.0.1, the full IPv6 loopback → [::1], host lower-cased, port 80 dropped,
// trailing "/" removed). Fails with Other kEndpointUnparsableText when the text is no URL, and
// kEndpointRefusedText for another scheme or host, credentials, a path, a query or a fragment
// (also an empty "?" or "#").
Result<std::string> check_comfy_endpoint(std::string_view text);

// `local_data_dir` / comfy-install-location.json.
std::filesystem::path comfy_install_location_file(const std::filesystem::path& local_data_dir);

// The install folder to use or propose. With `parent`: its canonical path (Io when it cannot be
// resolved, Other "请选择安装文件夹" when it is no folder) joined with kInstallFolderName.
// Without: the absolute path remembered in the location file (returned even when that folder is
// gone), else `local_data_dir` / kInstallFolderName. A location file that is not one JSON string
// fails with "json: ..." rather than being replaced by the default.
Result<std::filesystem::path> default_comfy_install_dir(const std::filesystem::path& local_data_dir,
                                                        const std::optional<std::string>& parent);

// Free bytes available to this user on the volume of `folder`, or of its nearest existing
// ancestor. Other "安装磁盘不可用" when no ancestor exists; a refused query gives the system's
// text.
Result<std::uint64_t> free_space_for_install(const std::filesystem::path& folder);

// The two checks before an installation begins in `folder`: enough free space (skipped when
// `complete`; equal is enough) and a folder that is missing, empty or holds the setup marker.
// Nothing is written.
Result<void> check_install_folder(const std::filesystem::path& folder, std::uint64_t required_bytes,
                                  bool complete);

// Claims `folder` for the own installation: creates it, writes the setup marker and remembers
// the folder in the location file. Both files are replaced whole through a synced temporary, so
// a crash leaves the old or the new content, never a torn file.
Result<void> claim_install_folder(const std::filesystem::path& folder,
                                  const std::filesystem::path& local_data_dir);

inline constexpr std::string_view kExistingLocationFileName = "comfy-existing-location.json";

// `local_data_dir` / comfy-existing-location.json: the linked existing ComfyUI's folder.
std::filesystem::path comfy_existing_location_file(const std::filesystem::path& local_data_dir);

// The folder a location file names; nothing when it is missing, unreadable or not one JSON
// string.
std::optional<std::filesystem::path> read_location_file(const std::filesystem::path& location_file);

// Writes `path` as a location file (one compact JSON string) whole through a synced temporary.
Result<void> write_location_file(const std::filesystem::path& location_file,
                                 const std::filesystem::path& path);

}  // namespace qv::core::comfy
