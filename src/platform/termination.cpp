#include "platform/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qv::platform {

namespace {

// The handler's only way out: a signal handler may just write to a descriptor.
int termination_pipe_write = -1;

void on_sigterm(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(termination_pipe_write, &byte, 1);
  errno = saved;
}

}  // namespace

void on_termination_request(std::function<void()> request_exit) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  termination_pipe_write = p[1];
  std::thread([read_end = p[0], request_exit = std::move(request_exit)] {
    char byte;
    ssize_t n;
    do {
      n = ::read(read_end, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return;
    // A program that does not manage to leave is still ended by the next SIGTERM.
    ::signal(SIGTERM, SIG_DFL);
    request_exit();
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace qv::platform
