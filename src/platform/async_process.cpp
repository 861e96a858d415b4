/*
 * Lets a coroutine suspend where a plain read, write or waitpid on a child would block the thread.
 * Pipe work goes through a duplicate of the child's descriptor, closed when its coroutine or
 * reader goes away. async_capture joins the pieces: it feeds input, drains both outputs and waits
 * at the same time. AsyncPipeReader keeps bytes read past a line in a buffer its read methods
 * share, so they may follow one another but not overlap on one reader.
 */
#include "platform/async_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::platform {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 8192;

// The returned object closes its copy by itself, while `fd` stays with its owner. Both share file
// status flags, so O_NONBLOCK set through one holds for the other.
Result<asio::posix::stream_descriptor> duplicate(const asio::any_io_executor& ex, int fd) {
  if (fd < 0) return fail(AppError::io_errno(EBADF));
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(AppError::io_errno(errno));
  return asio::posix::stream_descriptor(ex, copy);
}

AppError read_error(const error_code& ec) { return AppError::io(IoError::from_error_code(ec)); }

// A write to a pipe whose reader is gone must fail with EPIPE, not end this program: SIGPIPE is
// blocked on this thread for the call and a signal it raised is taken back.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    // The zero timeout only collects a SIGPIPE already pending. It must be taken before the old
    // mask returns, or it would be delivered at that moment.
    const timespec zero{};
    (void)::sigtimedwait(&pipe_only, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // sigtimedwait may have changed errno, and the caller chooses between retry, wait and failure by
  // the value write left.
  errno = err;
  return n;
}

}  // namespace

asio::awaitable<Result<ExitStatus>> async_wait(ChildProcess& child) {
  if (auto done = child.try_wait(); !done || *done) {
    if (!done) co_return fail(done.error());
    co_return **done;
  }
  // A pidfd turns readable once the process has ended; it never reaps, so the exit status stays
  // for the waitpid below.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd < 0) co_return fail(AppError::io_errno(errno));
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, pidfd);
  error_code ec;
  co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(read_error(ec));
  // Reached only once the pidfd was readable, so the child has ended and reaping it does not hold
  // up the executor's thread.
  auto status = child.wait();
  if (!status) co_return fail(status.error());
  co_return *status;
}

asio::awaitable<Result<void>> async_write_stdin(ChildProcess& child, std::string data) {
  auto pipe = duplicate(co_await asio::this_coro::executor, child.stdin_fd());
  // The copy is taken first because this gives up the original. The child sees end of input when
  // the copy closes with this coroutine; empty data just closes it.
  child.close_stdin();
  if (!pipe) co_return fail(pipe.error());
  const int fd = pipe->native_handle();
  const int flags = ::fcntl(fd, F_GETFL);
  // Without this a full pipe would block the thread in write. Now write takes what fits: if 65536
  // of 100000 bytes go in, `rest` keeps 34464 and the next EAGAIN suspends until there is room.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string_view rest(data);
  while (!rest.empty()) {
    const ssize_t n = write_without_sigpipe(fd, rest);
    if (n >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(AppError::io_errno(errno));
    error_code ec;
    co_await pipe->async_wait(asio::posix::descriptor_base::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(read_error(ec));
  }
  co_return Result<void>{};
}

asio::awaitable<void> async_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // Cancelling sets `ec` instead of throwing here, so an early return looks the same as a full
  // sleep.
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<Result<ExitStatus>> async_wait_or_kill(ChildProcess& child) {
  auto status = co_await async_wait(child);
  if (!status) child.kill_group();
  co_return status;
}

asio::awaitable<Result<CapturedOutput>> async_capture(ChildProcess& child,
                                                      std::optional<std::string> input) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  CapturedOutput captured;
  auto feed = [&]() -> asio::awaitable<void> {
    if (input) (void)co_await async_write_stdin(child, std::move(*input));
  };
  auto drain = [&ex](int fd, std::string& sink) -> asio::awaitable<void> {
    if (fd < 0) co_return;
    auto reader = AsyncPipeReader::open(ex, fd);
    if (reader) (void)co_await reader->read_all(sink);
  };
  // Done in turn these could hang: a child blocked on a full output pipe stops reading its input.
  // Errors come as results, not exceptions, so && cancels no sibling, and a drain that reads
  // normally ends only when every writer of its pipe has closed, even after the child has ended.
  auto status = co_await (feed() && drain(child.stdout_fd(), captured.out) &&
                          drain(child.stderr_fd(), captured.err) && async_wait_or_kill(child));
  if (!status) co_return fail(status.error());
  captured.status = *status;
  co_return captured;
}

Result<AsyncPipeReader> AsyncPipeReader::open(const asio::any_io_executor& ex, int fd) {
  auto d = QV_TRY(duplicate(ex, fd));
  return AsyncPipeReader(std::move(d));
}

asio::awaitable<Result<void>> AsyncPipeReader::read_all(std::string& sink) {
  // Bytes that next_line read ahead come before anything still in the pipe.
  sink += std::exchange(pending_, {});
  char buf[kReadChunk];
  while (!eof_) {
    error_code ec;
    const std::size_t n = co_await pipe_.async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    sink.append(buf, n);
    if (ec == asio::error::eof) break;
    if (ec) co_return fail(read_error(ec));
  }
  eof_ = true;
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<std::string>>> AsyncPipeReader::next_line() {
  char buf[kReadChunk];
  for (;;) {
    // With "ab\ncd" held, this gives "ab" and keeps "cd"; at the end of the stream "cd" follows as
    // the last line, then no value. A blank line is an empty string, distinct from no value.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      co_return std::optional<std::string>(std::move(line));
    }
    if (eof_) {
      if (pending_.empty()) co_return std::optional<std::string>();
      co_return std::optional<std::string>(std::exchange(pending_, {}));
    }
    error_code ec;
    const std::size_t n = co_await pipe_.async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    pending_.append(buf, n);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      co_return fail(read_error(ec));
    }
  }
}

void AsyncPipeReader::read_available(std::string& sink) {
  sink += std::exchange(pending_, {});
  if (eof_) return;
  const int fd = pipe_.native_handle();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Only a read of zero bytes means the end. EAGAIN, an empty pipe with a writer still open,
    // leaves eof_ false so that later reads can go on.
    if (n == 0) eof_ = true;
    return;
  }
}

}  // namespace qv::platform
