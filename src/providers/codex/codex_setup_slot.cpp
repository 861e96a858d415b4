#include "providers/codex/codex_setup_slot.h"

namespace qv::codex::codex_cli {

CliSetupSlot& codex_setup_slot() {
  static CliSetupSlot slot;
  return slot;
}

AppError setup_cancelled_error() { return AppError::codex("已取消"); }

}  // namespace qv::codex::codex_cli
