// Opening a visible terminal window that runs one command from an argument vector.
#pragma once

#include <string>
#include <vector>

#include "support/app_error.h"

namespace qv::platform {

// The terminal program to start instead of the system's default "x-terminal-emulator".
inline constexpr char kTerminalEnv[] = "QUORVELLE_TERMINAL";
inline constexpr char kDefaultTerminal[] = "x-terminal-emulator";

// The argument vector after the terminal's own name: "-e", then a shell that runs `command`
// word for word and afterwards stays open on the user's shell ($SHELL, else sh), so that the
// window does not vanish with the command's last output. No argument is ever re-parsed.
std::vector<std::string> terminal_arguments(const std::vector<std::string>& command);

// Starts the terminal ($QUORVELLE_TERMINAL when not blank, else x-terminal-emulator) on its own,
// detached from this program, running `command` as terminal_arguments describes. Fails when
// `command` is empty or the terminal cannot be started.
Result<void> open_in_terminal(const std::vector<std::string>& command);

}  // namespace qv::platform
