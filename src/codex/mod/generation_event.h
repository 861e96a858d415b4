// One progress event of a generation job, as its provider reports it, and the "codex://chunk"
// payload the pages receive for it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::codex::mod {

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

// The "codex://chunk" payload of the event for the job: `kind`, the variant's members and
// `job_id`, members in byte order of their keys. A "done" payload leaves out `session_id` when
// there is none and `images` when the list is empty.
nlohmann::json chunk_payload(std::string_view job_id, const GenerationEvent& event);

}  // namespace qv::codex::mod
