// A text-only request to a provider (the understanding path): one instruction and pictures in,
// one text answer out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::core::generation {

struct UnderstandRequest {
  std::string instruction;
  // Absolute paths; the Codex provider attaches all, the cloud provider sends the first only.
  std::vector<std::filesystem::path> images;
  // Sent to the cloud as the create request's key; a fresh ULID when absent.
  std::optional<std::string> idempotency_key;
};

struct UnderstandOutput {
  std::string text;                       // as the provider returned it, not trimmed
  std::string provider;                   // the recorded id of Codex, or the cloud's id
  std::optional<std::string> session_id;  // the Codex thread id; never for the cloud
  std::uint64_t elapsed_ms = 0;
};

}  // namespace qv::core::generation
