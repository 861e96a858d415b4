/*
 * Keeps the cancel handle of the newest setup behind one mutex; each change swaps the handle out
 * under the lock and releases or fires it after unlocking, so whatever that wakes can use the slot
 * again.
 */
#include "providers/cli/setup_slot.h"

namespace qv::providers::cli {

core::generation::CancelSignal CliSetupSlot::begin_setup() {
  auto [handle, signal] = core::generation::new_cancel_pair();
  std::optional<core::generation::CancelHandle> before;
  {
    std::lock_guard lock(mu_);
    before = std::exchange(held_, std::move(handle));
  }
  if (before) before->release();
  return std::move(signal);
}

void CliSetupSlot::end_setup(const core::generation::CancelSignal& mine) {
  std::optional<core::generation::CancelHandle> own;
  {
    std::lock_guard lock(mu_);
    if (held_ && held_->pairs_with(mine)) own = std::exchange(held_, std::nullopt);
  }
  if (own) own->release();
}

void CliSetupSlot::cancel() {
  std::optional<core::generation::CancelHandle> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::exchange(held_, std::nullopt);
  }
  if (taken) taken->fire();
}

bool CliSetupSlot::busy() const {
  std::lock_guard lock(mu_);
  return held_ && held_->waiter_alive();
}

// The lock stays held while `work` runs, so no setup can begin meanwhile; `work` must not call
// this slot, as the mutex is not recursive.
Result<void> CliSetupSlot::while_idle(const std::function<Result<void>()>& work, AppError refused) {
  std::lock_guard lock(mu_);
  if (held_ && held_->waiter_alive()) return fail(std::move(refused));
  return work();
}

}  // namespace qv::providers::cli
