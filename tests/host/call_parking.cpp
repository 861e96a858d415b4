#include "tests/host/call_parking.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>

#include "support/log.h"

namespace qv::testhost {
namespace {

constexpr std::uint64_t kWake = 0;
// Reads per wake-up from one client, so that one sending without end cannot starve the others
// (the watch is level-triggered: what is left wakes it again).
constexpr int kReadsPerWake = 16;

}  // namespace

Result<std::unique_ptr<CallParking>> CallParking::start() {
  std::unique_ptr<CallParking> self(new CallParking());
  self->epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!self->epoll_.valid()) return fail(AppError::io_errno(errno));
  self->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!self->wake_.valid()) return fail(AppError::io_errno(errno));
  epoll_event ev{.events = EPOLLIN, .data = {.u64 = kWake}};
  if (::epoll_ctl(self->epoll_.get(), EPOLL_CTL_ADD, self->wake_.get(), &ev) != 0) {
    return fail(AppError::io_errno(errno));
  }
  self->thread_ = std::thread([p = self.get()] { p->run(); });
  return self;
}

CallParking::~CallParking() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
}

std::optional<std::uint64_t> CallParking::reserve() {
  std::lock_guard lock(mu_);
  if (parked_.size() >= kMaxParked) return std::nullopt;
  const std::uint64_t place = next_place_++;
  parked_.emplace(place, UniqueFd());
  return place;
}

void CallParking::park(std::uint64_t place, UniqueFd connection) {
  std::lock_guard lock(mu_);
  auto it = parked_.find(place);
  if (it == parked_.end()) return;
  it->second = std::move(connection);
  // Places, not descriptors, name the watched connections: a descriptor closed here may come
  // back at once for another connection.
  epoll_event ev{.events = EPOLLIN | EPOLLRDHUP, .data = {.u64 = place}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, it->second.get(), &ev) != 0) {
    log::logger("test_host")->error("cannot watch a parked connection: errno {}", errno);
    parked_.erase(it);
  }
}

std::size_t CallParking::size() const {
  std::lock_guard lock(mu_);
  return parked_.size();
}

void CallParking::run() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::logger("test_host")->error("parked connections are no longer watched: errno {}", errno);
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) return;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t place = events[i].data.u64;
      if (place == kWake) continue;
      auto it = parked_.find(place);
      if (it == parked_.end()) continue;
      if (!still_there(it->second.get())) parked_.erase(it);  // closes the connection
    }
  }
}

bool CallParking::still_there(int fd) {
  // Whatever the client sends after its call is never served: it is read and dropped. Its end
  // of the stream (or a reset) is its departure.
  char scratch[4096];
  for (int i = 0; i < kReadsPerWake; ++i) {
    const auto r = ::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (r > 0) continue;
    if (r == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
  return true;
}

}  // namespace qv::testhost
