/*
 * Gathers a child's standard output in the caller's string, searching the whole text each time, so
 * a marker split over two reads is still found.
 */
#include "common/child_marker.h"

#include <poll.h>
#include <unistd.h>

namespace qv::test {

bool wait_for_marker(platform::ChildProcess& child, std::string& seen, std::string_view marker) {
  char buf[4096];
  while (seen.find(marker) == std::string::npos) {
    pollfd p{child.stdout_fd(), POLLIN, 0};
    // The two minutes start anew with each chunk.
    if (::poll(&p, 1, 120'000) <= 0) return false;
    const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace qv::test
