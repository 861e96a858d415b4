// The one slot of a CLI's running setup (a login or an install): it holds the cancel handle of
// the setup started last. Storing a new handle releases the one before, which that setup treats
// as a cancel; `cancel` fires it; logout refuses while the held handle is live.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "core/generation/running_jobs.h"
#include "support/app_error.h"

namespace qv::providers::cli {

using core::generation::CancelHandle;
using core::generation::CancelSignal;

class CliSetupSlot {
 public:
  // Makes a new handle, stores it and gives back its signal; the handle held before is
  // released (outside the lock).
  core::generation::CancelSignal begin_setup();
  // Empties the slot only while it still holds the handle of `mine`: an ending setup must not
  // take away a newer setup's handle.
  void end_setup(const core::generation::CancelSignal& mine);
  // Takes the handle out and fires it. Nothing held is no failure.
  void cancel();
  // True while the held handle's setup still waits on it.
  bool busy() const;
  // Runs `work` under the slot's lock when no live setup is held; otherwise `refused`.
  Result<void> while_idle(const std::function<Result<void>()>& work, AppError refused);

 private:
  mutable std::mutex mu_;
  std::optional<core::generation::CancelHandle> held_;
};

}  // namespace qv::providers::cli
