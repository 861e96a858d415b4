/*
 * Uses a non-blocking file lock to decide between two paths. The holder of the lock binds the
 * socket and starts a thread that polls it; any other launch connects, sends one JSON message and
 * waits for a one-byte answer. Both sides reach the same lock and socket through the folder and
 * name passed to `acquire`. A pipe wakes the thread so that `release` can join it, then close the
 * descriptors, and give up the lock last.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/log.h"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

// Largest launch message accepted, 1,048,576 bytes; a longer one is dropped without an answer.
constexpr std::size_t kMaxMessage = 1 << 20;

auto logger() { return log::logger("shell::single_instance"); }

// Creates only the last path component, so the parent must exist. A folder that is already there
// is accepted only after the checks below.
Result<void> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(AppError::io_errno(errno));
  struct stat st {};
  // `lstat` does not follow a symbolic link, so a link in place of the folder fails the directory
  // test. Any group or other permission is refused as well: 0750 & 0077 leaves 0050.
  if (::lstat(dir.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return fail(AppError::other("single-instance folder " + dir.string() +
                                " is not a private folder of this user"));
  }
  return {};
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  // The terminating zero must fit too, so a path exactly as long as `sun_path` is refused.
  if (s.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Sends the launch to the first instance. The first instance may still be setting up its
// socket right after taking the lock, so connecting is retried for a few seconds.
Result<void> hand_over(const fs::path& socket_path, const std::vector<std::string>& args,
                       const std::string& cwd) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return fail(AppError::other("socket path too long"));
  nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
  // Arguments and paths may hold bytes that are not UTF-8; `replace` substitutes them where the
  // default handler would throw.
  auto text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Each attempt takes a new socket, since one whose connect failed is not reused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(AppError::io_errno(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      const bool ok = files::write_all(files::real_file_env(), fd, text).has_value();
      ::shutdown(fd, SHUT_WR);
      char ack = 0;
      // Blocks until the byte arrives or the other side closes. A message that was refused closes
      // without a byte, so n is 0 and the launch is reported as not taken.
      auto n = ::read(fd, &ack, 1);  // the first instance answers once it has the message
      ::close(fd);
      if (!ok || n != 1)
        return fail(AppError::other("the running instance did not take the launch"));
      return {};
    }
    int err = errno;
    ::close(fd);
    // Checked only after a failed attempt, so at least one is made; the error returned is that of
    // the last connect.
    if (std::chrono::steady_clock::now() > deadline) return fail(AppError::io_errno(err));
    ::usleep(50 * 1000);
  }
}

}  // namespace

fs::path single_instance_dir() {
  // A variable set to an empty text counts as unset. In the shared temporary folder the user id
  // keeps users apart, as in "quorvelle-1000".
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return fs::path(r) / "quorvelle";
  return fs::temp_directory_path() / ("quorvelle-" + std::to_string(::getuid()));
}

Result<SingleInstance::Outcome> SingleInstance::acquire(const fs::path& dir, std::string_view name,
                                                        std::vector<std::string> args,
                                                        std::string cwd, Handler handler) {
  QV_TRY(ensure_private_dir(dir));
  auto lock_path = dir / (std::string(name) + ".lock");
  auto socket_path = dir / (std::string(name) + ".sock");
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail(AppError::io_errno(errno));
  // The kernel drops this lock when its last descriptor closes, even after a crash, so a lock file
  // left on disk blocks nobody. O_CLOEXEC keeps programs started later from holding it.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return fail(AppError::io_errno(err));
    QV_TRY(hand_over(socket_path, args, cwd));
    return Outcome{};
  }

  // From here `self` owns the lock, and every failing return below cleans up through the
  // destructor.
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_fd_ = lock_fd;
  self->socket_path_ = socket_path;
  self->handler_ = std::move(handler);
  ::unlink(socket_path.c_str());  // left behind by an instance that crashed
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return fail(AppError::other("socket path too long"));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(AppError::io_errno(errno));
  self->listen_fd_ = fd;
  // Owner-only from the start: the folder is private and the umask closes the socket itself.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) return fail(AppError::io_errno(errno));
  if (::pipe2(self->wake_fd_, O_CLOEXEC) != 0) return fail(AppError::io_errno(errno));
  // Started last, once the descriptors and handler it reads are set. The raw pointer stays valid
  // when the `unique_ptr` moves, and `release` joins the thread before the object goes.
  self->thread_ = std::thread([s = self.get()] { s->listen_loop(); });
  return Outcome{std::move(self)};
}

// Serves one connection at a time and runs the handler on this same thread, so further launches
// wait in the listen queue meanwhile.
void SingleInstance::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accepting, so a stop wins over a launch that is still queued.
    if (fds[1].revents) return;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(conn);
      continue;
    }
    std::string data;
    char buf[4096];
    bool too_long = false;
    // The sender shuts its side once the message is out; a failed read ends it as well.
    while (const auto n = files::read_up_to(conn, buf, sizeof(buf)).value_or(0)) {
      data.append(buf, n);
      if (data.size() > kMaxMessage) {
        too_long = true;
        break;
      }
    }
    // With exceptions off, bad or empty text gives a discarded value, which is not an object and
    // is refused below.
    auto msg = nlohmann::json::parse(data, nullptr, false);
    if (too_long || !msg.is_object() || !msg.contains("args") || !msg["args"].is_array()) {
      logger()->warn("ignored a malformed message from a second launch");
      ::close(conn);
      continue;
    }
    std::vector<std::string> args;
    for (const auto& a : msg["args"]) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
    std::string cwd = msg.value("cwd", std::string());
    (void)files::write_all(files::real_file_env(), conn, "1");
    ::close(conn);
    // The answer has already gone out, so the second launch can end without waiting for the
    // handler.
    if (handler_) handler_(std::move(args), std::move(cwd));
  }
}

// Can be repeated, as joined threads and closed descriptors are skipped. It must not run on the
// listener's thread, which it joins.
void SingleInstance::release() {
  if (thread_.joinable()) {
    (void)files::write_all(files::real_file_env(), wake_fd_[1], "x");
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_fd_[0], &wake_fd_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  // The socket file goes while the lock is still held; afterwards, a new first instance could
  // already have bound its own there.
  if (lock_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace qv::shell
