// What every generation provider is handed for one turn: the prompt it receives, the reference
// files and the few options of the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::core::generation {

struct ProviderRequest {
  // The provider prompt: the applied prompt, with the reference note and, for a new Codex
  // thread, the tool instruction.
  std::string prompt;
  // Reference files in order (library store paths).
  std::vector<std::string> references;
  // Further inputs a provider may take; a generation request never fills it.
  std::vector<std::string> extra_inputs;
  std::optional<std::string> ratio;
  // The key the remote job is filed under, so an uncertain submit can be looked up again
  // instead of being sent twice.
  std::optional<std::string> request_key;
  // Only when 2 or more pictures were asked for.
  std::optional<std::uint32_t> count;
  // Only when transparency was asked for (then true).
  std::optional<bool> transparent;

  friend bool operator==(const ProviderRequest&, const ProviderRequest&) = default;
};

}  // namespace qv::core::generation
