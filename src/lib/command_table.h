// The fixed set of command names the pages can call, each with its mode: the program's own
// commands, then the plug-in calls ("plugin:<plug-in>|<command>") the shell serves. The table is
// data: handlers are attached by the owning areas (see dispatcher.h).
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

// The subsystem that owns a command, for diagnostics and registration checks.
enum class CommandArea {
  App,                      // start-up, settings, restart
  Library,                  // the library's assets, folders, tags, prompts and exports
  ProjectsAndCanvas,        // projects and their canvases
  CodexAndGeneration,       // the Codex CLI, image understanding and generation jobs
  CloudAccount,             // login to the hosted service
  Classification,           // local and folder classification
  FileWorkspace,            // the data folder, external files and side records
  VisualProfile,            // style rules handed to generation
  CloudAgents,              // agent runs on the hosted service
  Dreamina,                 // the Dreamina CLI
  ComfyUi,                  // a local ComfyUI
  CollectAndSourceBrowser,  // the browser extension's server and the docked browser
  Screenshots,
  LayerWorkspace,  // layered documents and their export
  VideoTools,      // trims, posters, replication cases
  Catalogs,        // material catalog, workflow templates, onboarding
  LocalAgents,
  Plugins,  // the window shell's plug-in calls, checked against the permission table first
};

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  CommandArea area;
};

// The program's own commands come first in the table, the plug-in calls after them.
inline constexpr std::size_t kOwnCommandCount = 284;
inline constexpr std::size_t kPluginCommandCount = 61;
inline constexpr std::size_t kCommandCount = kOwnCommandCount + kPluginCommandCount;
inline constexpr std::size_t kShortestCommandName = 4;
inline constexpr std::size_t kLongestCommandName = 38;

std::span<const CommandEntry> command_table();

// Exact, case-sensitive byte match; names outside 4..38 bytes never match.
std::optional<std::size_t> find_command(std::string_view name);

}  // namespace qv::lib
