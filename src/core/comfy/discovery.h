// Finding ComfyUI installations on disk without starting anything or using the network: from
// ComfyUI Desktop's configuration roots, and in a folder the user points at. Discovery never
// fails; whatever cannot be read counts as absent. Work is bounded (2 MiB per configuration
// file, 64 entries, 64 subfolders per folder, model search 3 levels and 512 folders deep).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core::comfy {

struct ComfyInstallation {
  std::filesystem::path path;  // as found, not resolved
  std::string name;
  std::string endpoint;  // "http://127.0.0.1:" + port
  std::filesystem::path main_script;
  std::optional<std::filesystem::path> model_paths_config;
  std::vector<std::string> launch_args;
  std::optional<std::filesystem::path> python;
  bool can_start = false;
  std::uint32_t models_found = 0;
};

inline constexpr std::size_t kConfigFileMaxBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxEntries = 64;
inline constexpr std::size_t kMaxSubfolders = 64;
inline constexpr std::uint32_t kModelSearchBudget = 512;
inline constexpr std::uint32_t kModelSearchDepth = 3;

// The installations under `roots` (in order), narrowed to `chosen` when given.
std::vector<ComfyInstallation> discover_comfy_installs(
    std::span<const std::filesystem::path> roots,
    const std::optional<std::filesystem::path>& chosen,
    std::span<const std::string_view> model_names);

// The installation in `folder` (its main.py or ComfyUI/main.py beside folder_paths.py), or none.
std::optional<ComfyInstallation> find_comfy_python(
    const std::filesystem::path& folder, std::span<const std::filesystem::path> model_folders,
    const std::optional<std::filesystem::path>& model_paths_config,
    std::span<const std::string_view> model_names);

// Whether a non-empty file `name` lies in `folder` or up to `depth` levels below it; each folder
// looked at takes one from `budget`.
bool find_model_file(const std::filesystem::path& folder, std::string_view name,
                     std::uint32_t depth, std::uint32_t& budget);

// The first 64 real subfolders (links left out), in listing order.
std::vector<std::filesystem::path> list_subfolders(const std::filesystem::path& folder);

// The entries of one installations.json, most recently launched first (stable).
std::vector<nlohmann::json> sort_comfy_installations(const nlohmann::json& entries);

// The file parsed as JSON; null when missing, unreadable, above 2 MiB or not JSON.
nlohmann::json read_json_config(const std::filesystem::path& path);

// The kept launch flags of a "launchArgs" text, each value after its flag.
std::vector<std::string> comfy_launch_flags(std::string_view launch_args);

// The port an installations.json entry names: its "port" member, else "--port N" or
// "--port=N" in its "launchArgs" text; nothing for none (or 0).
std::optional<std::uint16_t> comfy_entry_port(const nlohmann::json& entry);

}  // namespace qv::core::comfy
