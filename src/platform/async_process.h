// Awaiting a started child from a coroutine without holding a thread: its end (through a pidfd)
// and its pipes (through Asio descriptors). Cancelling the awaiting task cancels the wait; the
// child itself is ended by its owner (`ChildProcess` kills its group when dropped).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace qv::platform {

// Waits until the child has ended and reaps it. Fails with the Io error of pidfd_open or of the
// reaping.
boost::asio::awaitable<Result<ExitStatus>> async_wait(ChildProcess& child);

// Writes `data` to the child's standard input and closes it, so that the child sees its end.
// A child that stopped reading makes the write fail (EPIPE), which is returned.
boost::asio::awaitable<Result<void>> async_write_stdin(ChildProcess& child, std::string data);

// Waits `d` on the awaiting task's executor (cancellable).
boost::asio::awaitable<void> async_sleep(std::chrono::milliseconds d);

// async_wait, killing the child's group when the wait itself fails, so that its pipes close.
boost::asio::awaitable<Result<ExitStatus>> async_wait_or_kill(ChildProcess& child);

struct CapturedOutput {
  ExitStatus status;
  std::string out;  // standard output, when it is a pipe
  std::string err;  // standard error, when it is a pipe
};

// Feeds `input` to standard input when given (a failed write is ignored), collects the piped
// output streams to their end and awaits the child. Fails when waiting fails. Race it against
// async_sleep for a limit; the child is killed when its owner drops it.
boost::asio::awaitable<Result<CapturedOutput>> async_capture(ChildProcess& child,
                                                             std::optional<std::string> input);

// One readable pipe end of a child (standard output or error), read on the awaiting task's
// executor. Holds its own duplicate of the descriptor.
class AsyncPipeReader {
 public:
  // Fails with the Io error of dup(); a child without that pipe gives EBADF.
  static Result<AsyncPipeReader> open(const boost::asio::any_io_executor& ex, int fd);

  // Appends everything up to the end of the stream to `sink`. A read error ends the reading with
  // what was read and is returned.
  boost::asio::awaitable<Result<void>> read_all(std::string& sink);

  // The next line, without its "\n"; nothing at the end of the stream (a last line without "\n"
  // comes first). Read in pieces of up to `chunk` bytes.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_line();

  // Appends what the pipe holds right now, without waiting: for the rest of a stream whose
  // writers are gone.
  void read_available(std::string& sink);

 private:
  explicit AsyncPipeReader(boost::asio::posix::stream_descriptor d) : pipe_(std::move(d)) {}
  boost::asio::posix::stream_descriptor pipe_;
  std::string pending_;
  bool eof_ = false;
};

}  // namespace qv::platform
