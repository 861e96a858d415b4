// The program's own ComfyUI installation as files in its install folder: how much of a pinned
// package is there, whether it is complete, and the files the installation writes beside the
// downloads (models.yaml, ready.txt, the licence texts). Every state is read from the files
// alone, so an interrupted installation resumes where it stopped. Plain file-system code; any
// thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/comfy/pinned_package.h"
#include "core/comfy/setup_job.h"
#include "support/app_error.h"

namespace qv::core::comfy {

inline constexpr std::string_view kPortableFolder = "ComfyUI_windows_portable";
// Inside kPortableFolder.
inline constexpr std::string_view kPortablePython = "python_embeded/python.exe";
inline constexpr std::string_view kPortableMain = "ComfyUI/main.py";
inline constexpr std::string_view kModelsYamlName = "models.yaml";
inline constexpr std::string_view kReadyFileName = "ready.txt";
inline constexpr std::string_view kLicensesFolder = "licenses";
inline constexpr std::string_view kStartLogName = "startup.log";
inline constexpr std::string_view kOwnEndpoint = "http://127.0.0.1:18188";
inline constexpr std::string_view kMissingText = "未发现运行中的 ComfyUI，也未找到已登记的安装";

// The layout of `folder` against `package`: phase "missing" with kMissingText and `endpoint`,
// `directory` the folder as given, the bytes still to download (a file counts by its size, else
// by its partial file's, capped at the pin), `requiredBytes` those plus the extraction headroom,
// the package's total, and `installed` when ready.txt holds exactly the package id, the
// portable Python and main script exist, models.yaml exists and every file after the archive
// has exactly its pinned size. Never fails: unreadable entries count as absent.
ComfyEnvironmentStatus comfy_portable_layout(const std::filesystem::path& folder,
                                             const PinnedPackage& package,
                                             std::string_view endpoint = kOwnEndpoint);

// models.yaml: one "quorvelle" object whose base_path is folder/models, pretty-printed with two
// spaces, no final newline. A folder name that is not UTF-8 fails with the JSON error.
Result<std::string> models_yaml_text(const std::filesystem::path& folder);

// Each replaces any file of its name whole (through a synced temporary).
Result<void> write_models_yaml(const std::filesystem::path& folder);
Result<void> write_ready_file(const std::filesystem::path& folder, std::string_view package_id);
// Creates folder/licenses (with parents) and writes the seven licence and notice texts.
Result<void> write_license_files(const std::filesystem::path& folder);

}  // namespace qv::core::comfy
