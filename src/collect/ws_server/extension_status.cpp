/*
 * Records frame times and detects silence; the time is kept under the mutex, while the flag is
 * swapped after the lock is released.
 */
#include "collect/ws_server/extension_status.h"

namespace qv::collect {

bool note_extension_frame(ExtensionStatus& status, MonotonicTime now) {
  {
    std::lock_guard lock(status.mu);
    status.last_frame_at = now;
  }
  return !status.connected.exchange(true);
}

bool extension_watch_tick(ExtensionStatus& status, MonotonicTime now) {
  {
    std::lock_guard lock(status.mu);
    if (!status.last_frame_at || now - *status.last_frame_at <= kExtensionSilence) return false;
    // Emptying the time makes later ticks return at the check above until another frame arrives.
    status.last_frame_at.reset();
  }
  return status.connected.exchange(false);
}

}  // namespace qv::collect
