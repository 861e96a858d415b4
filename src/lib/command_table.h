// The fixed set of command names the pages can call, each with its mode. The table is data:
// handlers are attached by the owning areas (see dispatcher.h).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace qv::lib {

enum class CommandMode {
  Spawned,  // runs as a task on the asynchronous runtime and replies from there
  Inline,   // runs to completion on the thread that delivered the call
};

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  int area;  // owning subsystem number, for diagnostics and registration checks
};

inline constexpr std::size_t kCommandCount = 281;
inline constexpr std::size_t kShortestCommandName = 4;
inline constexpr std::size_t kLongestCommandName = 38;

std::span<const CommandEntry> command_table();

// Exact, case-sensitive byte match; names outside 4..38 bytes never match.
std::optional<std::size_t> find_command(std::string_view name);

}  // namespace qv::lib
