// Connections whose call never answers (a restart waits for the process to end) wait here
// instead of on a thread each: one thread watches them all and closes each once its client hangs
// up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "support/app_error.h"
#include "support/unique_fd.h"

namespace qv::testhost {

class CallParking {
 public:
  // Beyond this many parked connections a further call is refused, not parked.
  static constexpr std::size_t kMaxParked = 512;
  // What the refused call is told (HTTP 503).
  static constexpr std::string_view kFullText = "too many calls are waiting without an answer";

  // Starts the watching thread; fails when the descriptors it needs cannot be made.
  static Result<std::unique_ptr<CallParking>> start();
  // Stops the thread and closes every parked connection.
  ~CallParking();
  CallParking(const CallParking&) = delete;
  CallParking& operator=(const CallParking&) = delete;

  // Holds a place for one connection, before its call is made; nothing when kMaxParked are held.
  std::optional<std::uint64_t> reserve();
  // The connection of the call that reserved `place`; owned here from now on. Call it once for
  // each place, after the call was made.
  void park(std::uint64_t place, UniqueFd connection);
  // Places held now, parked or about to be.
  std::size_t size() const;

 private:
  CallParking() = default;
  void run();
  // Reads away what the client sends; false once it has gone (or the connection failed).
  static bool still_there(int fd);

  UniqueFd epoll_;
  UniqueFd wake_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::uint64_t next_place_ = 1;
  // A reserved place holds no descriptor until its connection is parked.
  std::map<std::uint64_t, UniqueFd> parked_;
  std::thread thread_;
};

}  // namespace qv::testhost
