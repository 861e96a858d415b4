// Image generation straight through an OpenAI-compatible images API, with the key from this
// process's environment: a prompt alone goes to "/images/generations", a prompt with reference
// pictures to "/images/edits". The pictures of the reply become library assets with the source
// "openai"; no job is recorded and no canvas is touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::providers::openai {

struct OpenAiImageRequest {
  std::string prompt;
  // Paths of pictures on this computer, sent in this order (at most kMaxReferenceImages).
  std::vector<std::string> reference_images;
  std::string size = "1024x1024";
  std::string quality = "auto";
  // Blank means kDefaultModel.
  std::string model;
  std::uint32_t n = 1;
};

inline constexpr char kDefaultModel[] = "gpt-image-1";
inline constexpr char kDefaultBaseUrl[] = "https://api.openai.com/v1";
inline constexpr std::size_t kMaxReferenceImages = 16;

// What the page offers for a call. The sizes and qualities are passed on for the API to judge;
// references past kMaxReferenceImages are left out.
struct OpenAiImageLimits {
  std::vector<std::string> sizes;
  std::vector<std::string> qualities;
  std::uint32_t max_images = 0;
  std::uint32_t max_references = 0;
  using L = OpenAiImageLimits;
  static constexpr auto json_record = json::record(
      {.name = "OpenAiImageLimits"}, json::field("sizes", &L::sizes),
      json::field("qualities", &L::qualities), json::field("max_images", &L::max_images),
      json::field("max_references", &L::max_references));
};
OpenAiImageLimits openai_image_limits();

struct OpenAiEndpoint {
  // Without trailing "/".
  std::string base_url;
  std::string api_key;
  // True for a loopback address, the only place the key may go over plain http.
  bool allow_http = false;
};

// OPENAI_API_KEY (trimmed; required) and OPENAI_BASE_URL (trimmed, trailing "/" removed;
// kDefaultBaseUrl when unset or empty), read now. Codex errors: "未设置 OPENAI_API_KEY 环境变量",
// and kInsecureBaseUrl for a base address that is neither https nor loopback, since the key
// would travel in clear.
Result<OpenAiEndpoint> openai_endpoint_from_env();
inline constexpr char kInsecureBaseUrl[] = "OPENAI_BASE_URL 必须是 https 地址（本机地址除外）: ";

// The reply's pictures on their way into the library: each in its own new file
// "qv-oai-<ULID>.png" (mode 0600: a picture may be private) in `dir`, all removed when the
// object goes, since the ingest keeps its own copies.
class ReplyImageFiles {
 public:
  explicit ReplyImageFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ReplyImageFiles(const ReplyImageFiles&) = delete;
  ReplyImageFiles& operator=(const ReplyImageFiles&) = delete;
  ~ReplyImageFiles();

  // Codex error "写入临时图失败: " + the system's text.
  Result<void> write(const std::vector<std::uint8_t>& bytes);
  const std::vector<std::filesystem::path>& paths() const { return paths_; }

 private:
  std::filesystem::path dir_;
  std::vector<std::filesystem::path> paths_;
};

struct OpenAiCallOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(180)};
  // Where the pictures are written before the ingest copies them.
  std::filesystem::path temp_dir;  // empty: the system temporary folder
};

// Asks the API and ingests the reply's pictures, one after the other, in reply order; returns
// the new assets' ids. Each picture passes through its own file "qv-oai-<ULID>.png" (mode 0600)
// in the temporary folder, which is removed once the ingest has copied it or the call failed.
// Failures before the ingest are Codex errors with the texts the user sees; the ingest's own
// error ends the call as it is (assets ingested before it stay). Blocking.
Result<std::vector<std::string>> generate_openai_images(
    const OpenAiImageRequest& request, const OpenAiEndpoint& endpoint, db::Database& db,
    const core::assets::LibraryPaths& paths, core::file_workspace::FileWorkspaceState* data_folder,
    const OpenAiCallOptions& options = {});

}  // namespace qv::providers::openai
