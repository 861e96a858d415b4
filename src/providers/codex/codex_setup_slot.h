// The Codex CLI's setup slot: a login and an install share it, so starting one pushes the other
// aside and logout waits for neither.
#pragma once

#include <atomic>

#include "providers/cli/setup_slot.h"
#include "support/app_error.h"

namespace qv::providers::codex {

using core::generation::CancelHandle;
using core::generation::CancelSignal;

// The program's Codex setup state, one per program (setup makes it): the slot, empty at first,
// and whether an install runs.
struct CodexSetup {
  cli::CliSetupSlot slot;
  std::atomic<bool> install_running{false};
};

// One setup's stay in the slot: its handle goes in on construction (pushing the previous setup
// aside) and comes out, if still there, when the setup ends however it ends.
struct SetupTurn {
  explicit SetupTurn(cli::CliSetupSlot& s) : slot(s), signal(s.begin_setup()) {}
  SetupTurn(const SetupTurn&) = delete;
  SetupTurn& operator=(const SetupTurn&) = delete;
  ~SetupTurn() { slot.end_setup(signal); }

  cli::CliSetupSlot& slot;
  core::generation::CancelSignal signal;
};

// Codex "已取消": how a cancelled or replaced setup ends.
AppError setup_cancelled_error();

}  // namespace qv::providers::codex
