/*
 * Builds the error that ends a cancelled or replaced setup.
 */
#include "providers/codex/codex_setup_slot.h"

namespace qv::providers::codex {

AppError setup_cancelled_error() { return AppError::codex("已取消"); }

}  // namespace qv::providers::codex
