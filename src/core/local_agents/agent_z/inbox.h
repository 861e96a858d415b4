// What the tool bridge sends to the creation board: inbox event files taken up in name order
// (their names start with the time they were made), each removed once it has been delivered.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace qv::core::local_agents::agent_z {

// Delivers the text of every complete event file ({"text": string}) in name order and removes
// each one `deliver` accepted. A file that does not read as an event yet (the bridge may still be
// writing it) is left for the next call. Returns how many were delivered.
std::size_t drain_agent_z_inbox(const std::filesystem::path& inbox,
                                const std::function<bool(const std::string& text)>& deliver);

}  // namespace qv::core::local_agents::agent_z
