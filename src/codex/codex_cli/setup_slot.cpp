#include "codex/codex_cli/setup_slot.h"

namespace qv::codex::codex_cli {

CancelSignal CodexSetupSlot::begin_setup() {
  auto [handle, signal] = quorvelle_cloud::new_cancel_pair();
  std::optional<CancelHandle> before;
  {
    std::lock_guard lock(mu_);
    before = std::exchange(held_, std::move(handle));
  }
  if (before) before->release();
  return std::move(signal);
}

void CodexSetupSlot::end_setup(const CancelSignal& mine) {
  std::optional<CancelHandle> own;
  {
    std::lock_guard lock(mu_);
    if (held_ && held_->pairs_with(mine)) own = std::exchange(held_, std::nullopt);
  }
  if (own) own->release();
}

void CodexSetupSlot::cancel() {
  std::optional<CancelHandle> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::exchange(held_, std::nullopt);
  }
  if (taken) taken->fire();
}

bool CodexSetupSlot::busy() const {
  std::lock_guard lock(mu_);
  return held_ && held_->waiter_alive();
}

Result<void> CodexSetupSlot::while_idle(const std::function<Result<void>()>& work,
                                        AppError refused) {
  std::lock_guard lock(mu_);
  if (held_ && held_->waiter_alive()) return fail(std::move(refused));
  return work();
}

CodexSetupSlot& codex_setup_slot() {
  static CodexSetupSlot slot;
  return slot;
}

AppError setup_cancelled_error() { return AppError::codex("已取消"); }

}  // namespace qv::codex::codex_cli
