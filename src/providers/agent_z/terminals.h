// The terminal agents' terminals: the Claude Code CLI (Agent Z) or the Codex CLI (Agent G) as the
// only program of a pane on a private tmux server, shown in a terminal window attached to it.
// A message is typed into the pane only while it still runs the CLI that was started there;
// otherwise a new terminal is started, so text is never typed into a plain shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_error.h"

namespace qv::providers::agent_z {

inline constexpr std::string_view kAllowedTools =
    "mcp__quorvelle__send_to_creation_board,mcp__quorvelle__dreamina_generate,"
    "mcp__quorvelle__understand_asset";
inline constexpr std::string_view kDisallowedTools =
    "Bash,Edit,Write,NotebookEdit,WebFetch,WebSearch,TodoWrite,Task,Agent,Glob,Grep";

// "g" only for exactly "g"; anything else, also none, is "z".
std::string agent_engine(const std::optional<std::string>& engine);
// "Quorvelle Agent Z" / "Quorvelle Agent G".
std::string agent_terminal_title(std::string_view engine);

// QUORVELLE_AGENT_Z_CLI when set (it must name a file that is not a folder), else
// ~/.local/bin/claude when it is a file, else the bare "claude" for the PATH search.
Result<std::string> find_claude_cli();

// The agent CLI's argument vector: the Codex CLI bare for "g"; the Claude Code CLI with the
// bridge's configuration, the allowed and refused tools and the system prompt for "z".
std::vector<std::string> claude_agent_args(std::string_view engine, const std::string& cli,
                                           const std::filesystem::path& bridge_dir);

// `cli --version` within `limit`; the health reply's failure text when it cannot run, fails or
// does not end in time.
Result<void> check_claude_cli(const std::string& cli, std::chrono::milliseconds limit);

struct TerminalOptions {
  std::string tmux = "tmux";
  std::string socket = "quorvelle";  // tmux -L
  // The window that shows a started pane: the terminal helper running `tmux attach`; tests put
  // their own.
  std::function<Result<void>(const std::vector<std::string>& command)> show;
  // Brings the first window titled so to the front; best effort. By default the X11 window
  // manager is asked.
  std::function<void(const std::string& title)> focus;
  // Before the first Enter, and between it and the message.
  std::chrono::milliseconds settle{3000};
  std::chrono::milliseconds before_message{1200};
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The registry of the two engines' terminals: the pid of the CLI started in each pane. One lock
// is held through a whole send.
class AgentTerminals {
 public:
  explicit AgentTerminals(TerminalOptions options = {});

  // Types `body` + Enter into the engine's pane when it still runs the stored CLI; otherwise
  // starts `argv` in a new pane in `workspace`, shows it, waits, types a lone Enter, waits and
  // types the message.
  Result<void> send(const std::string& engine, const std::filesystem::path& workspace,
                    const std::vector<std::string>& argv, const std::string& body);

  // The stored CLI pid of the engine, if any.
  std::optional<pid_t> stored_pid(const std::string& engine) const;
  std::string session_name(const std::string& engine) const;

 private:
  // The pane's program pid when the engine's session exists and its pane is alive.
  std::optional<pid_t> live_pane_pid(const std::string& session) const;
  Result<pid_t> launch(const std::string& engine, const std::filesystem::path& workspace,
                       const std::vector<std::string>& argv);
  Result<void> type(const std::string& session, const std::string& body, bool literal);
  Result<std::string> tmux(std::vector<std::string> args) const;

  TerminalOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, pid_t> pids_;
};

}  // namespace qv::providers::agent_z
