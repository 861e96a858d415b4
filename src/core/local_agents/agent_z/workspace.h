// The terminal agents' files: the workspace with its instruction file, and the bridge folder with
// the tool bridge script, its configuration for the Claude Code CLI and the inbox and rpc
// exchange folders. Also the message a send types: its checks and its one-line body.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_error.h"

namespace qv::core::local_agents::agent_z {

struct AgentZFolders {
  std::filesystem::path bridge;     // <source>/../../../.agent-z
  std::filesystem::path inbox;      // bridge/inbox
  std::filesystem::path rpc;        // bridge/rpc
  std::filesystem::path workspace;  // the terminal's working folder
};

// `source_dir` is the build-time source folder; `cwd_var` QUORVELLE_AGENT_Z_CWD when set (used
// unchanged, also when empty); `app_data` the application data folder when it resolves.
AgentZFolders agent_z_folders(const std::filesystem::path& source_dir,
                              const std::optional<std::string>& cwd_var,
                              const std::optional<std::filesystem::path>& app_data);
// The folders of this build: its source folder, QUORVELLE_AGENT_Z_CWD and the application data
// folder as they are now.
AgentZFolders agent_z_folders_of_this_build();

// The bridge script as the program carries it.
std::string_view agent_z_bridge_script();
// The instruction file's text.
std::string_view agents_md_text();
// mcp.json: two-space indented, keys sorted, one final line feed.
std::string mcp_config_text(const AgentZFolders& folders);

// Creates the folders and writes the three files; the first failure ends it (Other, with the
// step's text and the system's description).
Result<void> prepare_agent_z_workspace(const AgentZFolders& folders);

// Trims, checks the length (1..12000 code points) and the image count (at most 10).
Result<std::string> check_agent_z_message(std::string_view text, std::size_t image_count);

// The typed line: the text's non-blank lines trimmed and joined by spaces, then, with images, an
// ideographic space and the reference lines joined by " | ".
std::string format_reference_lines(std::string_view text, const std::vector<std::string>& images,
                                   const std::vector<std::string>& image_names);

}  // namespace qv::core::local_agents::agent_z
