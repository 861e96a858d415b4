// The Codex CLI's setup slot: a login and an install share it, so starting one pushes the other
// aside and logout waits for neither.
#pragma once

#include "providers/cli/setup_slot.h"
#include "support/app_error.h"

namespace qv::providers::codex {

using core::generation::CancelHandle;
using core::generation::CancelSignal;

// The process-wide slot, empty at start-up.
cli::CliSetupSlot& codex_setup_slot();

// One setup's stay in the process-wide slot: its handle goes in on construction (pushing the
// previous setup aside) and comes out, if still there, when the setup ends however it ends.
struct SetupTurn {
  core::generation::CancelSignal signal = codex_setup_slot().begin_setup();
  SetupTurn() = default;
  SetupTurn(const SetupTurn&) = delete;
  SetupTurn& operator=(const SetupTurn&) = delete;
  ~SetupTurn() { codex_setup_slot().end_setup(signal); }
};

// Codex "已取消": how a cancelled or replaced setup ends.
AppError setup_cancelled_error();

}  // namespace qv::providers::codex
