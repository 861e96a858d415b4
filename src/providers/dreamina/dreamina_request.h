// The Dreamina engine record, what its generations read of a request, and what they give back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::providers::dreamina {

// The Dreamina engine: the CLI to run and the model of image submits. Immutable.
struct DreaminaCliProvider {
  std::filesystem::path cli;
  std::string model_version;
};

// What an image or video generation reads of the request.
struct DreaminaRequest {
  std::string prompt;
  std::vector<std::filesystem::path> references;
  std::optional<std::string> ratio;
  std::optional<std::uint32_t> image_count;
  std::optional<bool> transparent_background;
};

// A finished generation: the files stay in `output_dir` until the caller has imported them.
struct DreaminaOutput {
  std::string text;
  std::vector<std::filesystem::path> files;
  std::string session_id;
  std::string submit_id;
  std::optional<std::filesystem::path> output_dir;
  std::uint64_t elapsed_ms = 0;
};

}  // namespace qv::providers::dreamina
