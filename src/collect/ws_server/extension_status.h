// Whether the browser extension counts as connected, judged from the time of its last text
// frame: connection loops refresh it, the watchdog declares the extension gone after 30 s of
// silence. `connected` changes only by atomic swap, so of several racing parties exactly one
// sees each transition and announces it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

namespace qv::collect {

using MonotonicTime = std::chrono::steady_clock::time_point;

struct ExtensionStatus {
  std::mutex mu;
  std::optional<MonotonicTime> last_frame_at;  // guarded by mu
  std::atomic<bool> connected{false};
};

inline constexpr std::chrono::seconds kExtensionSilence{30};
inline constexpr std::chrono::seconds kExtensionWatchPeriod{5};

// A text frame arrived at `now`: stores the time and sets `connected`. True when this call
// turned it from false to true (its caller announces the connection).
bool note_extension_frame(ExtensionStatus& status, MonotonicTime now);

// One watchdog tick at `now`: after more than 30 s of silence empties the time and clears
// `connected`. True when this call turned it from true to false (its caller announces it).
bool extension_watch_tick(ExtensionStatus& status, MonotonicTime now);

}  // namespace qv::collect
