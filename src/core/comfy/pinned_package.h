// The program's own ComfyUI package: a portable ComfyUI with its Python and the five model
// files of the built-in video workflow, each pinned by relative path, size and SHA-256, and,
// for the models, where the public model hub serves the same file. Constant data; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core::comfy {

// A repository and revision on the model hub.
struct HubSource {
  std::string repository;
  std::string revision;
};

struct PinnedFile {
  std::string relative_path;  // from the install folder, "/" separators
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex characters
  std::optional<HubSource> hub;
};

// A package: its id (written into the setup marker and ready.txt) and its files in order.
// Tests build their own with small files and real digests.
struct PinnedPackage {
  std::string id;
  std::vector<PinnedFile> files;
  // Extraction needs this much room beyond the files still to download.
  std::uint64_t install_headroom_bytes = 12ull << 30;
  std::uint64_t total_bytes() const;
};

// The built-in package "h3-v1-comfy-0.42.1": six files, 44,048,479,273 bytes.
const PinnedPackage& comfy_pinned_package();
const std::vector<PinnedFile>& comfy_pinned_files();

// The model hub the program fetches from unless configured otherwise.
inline constexpr std::string_view kDefaultModelHubBase = "https://www.modelscope.cn";

// The label under which messages name the file of `relative_path`.
std::string_view pinned_file_label(std::string_view relative_path);

// `hub_base` + "/models/" + repository + "/resolve/" + revision + "/" + the relative path
// without its leading "models/"; none for a row without a hub source.
std::optional<std::string> pinned_hub_url(const PinnedFile& row, std::string_view hub_base);

}  // namespace qv::core::comfy
