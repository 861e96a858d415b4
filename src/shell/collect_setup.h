// Start-up of the collect server: the extension's liveness record for the commands and the
// server task, wired to the application's events and automatic naming.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "shell/shell_core.h"

namespace qv::shell {

struct CollectSetup {
  // The port to listen on; the product's fixed one unless a test host names its own (0: free).
  std::optional<std::uint16_t> port;
  // Told the bound port, or nothing when the server could not start.
  std::function<void(std::optional<std::uint16_t>)> on_started;
};

// Registers the liveness record in the deps and spawns the server; nothing waits for it. Needs
// the library, the active project and automatic naming in place.
void start_collect_server(ShellCore& core, CollectSetup setup);

}  // namespace qv::shell
