// One progress event of a generation job, as its provider reports it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::core::generation {

struct GenerationEvent {
  // A piece of streamed provider text.
  struct Delta {
    std::string text;
  };
  // The remote submission was accepted under this id.
  struct Submit {
    std::string submit_id;
  };
  // The job finished; `images` are the store paths of the recorded assets.
  struct Done {
    std::string text;
    std::string provider;
    std::uint64_t elapsed_ms = 0;
    std::optional<std::string> session_id;
    std::vector<std::string> images;
  };
  struct Error {
    std::string message;
  };

  std::variant<Delta, Submit, Done, Error> value;
};

}  // namespace qv::core::generation
