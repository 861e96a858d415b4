// The public progress of a Codex card run: one label per tool step and the agent's own
// messages, never commands, file contents or reasoning; at most 200 events, written whole to
// public-progress.json after every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::local_agents::virid_od {

inline constexpr std::size_t kMaxProgressEvents = 200;
inline constexpr std::size_t kMaxProgressFileBytes = 4000000;

struct PublicEvent {
  std::string id;      // the item's id, at most 100 characters
  std::string kind;    // "tool" or "message"
  std::string text;    // the fixed label, or the trimmed message (at most 4,000 characters)
  std::string status;  // "running", "done" or "failed"
  std::uint64_t at = 0;
};

nlohmann::ordered_json public_event_json(const PublicEvent& event);

// The public event an "item.started"/"item.completed" event gives, stamped `at_ms`.
std::optional<PublicEvent> public_event_of(const nlohmann::json& event, std::uint64_t at_ms);

// Merges by non-empty id in place, else appends, dropping the oldest beyond 200.
void add_public_event(std::vector<PublicEvent>& list, PublicEvent event);

// The list to <card>/public-progress.json through the card writer.
Result<void> write_public_progress(files::FileEnv& env, const std::filesystem::path& card_folder,
                                   const std::vector<PublicEvent>& list);

// The trimmed text of a completed, non-blank agent message, cut to 1,200 characters.
std::optional<std::string> completed_agent_message(const nlohmann::json& event);

}  // namespace qv::core::local_agents::virid_od
