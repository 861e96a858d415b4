#include "providers/codex/codex_setup_slot.h"

namespace qv::providers::codex {

cli::CliSetupSlot& codex_setup_slot() {
  static cli::CliSetupSlot slot;
  return slot;
}

AppError setup_cancelled_error() { return AppError::codex("已取消"); }

}  // namespace qv::providers::codex
