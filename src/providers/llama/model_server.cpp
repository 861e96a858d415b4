/*
 * Runs a local HTTP server as a child process and hands it over once it answers. A start picks a
 * free loopback port and a fresh key, empties a log file, spawns the program and polls its health
 * address until it replies, exits, runs out of time or the stop flag is set. The returned handle
 * owns the process and keeps the address and key, from which it builds authorised requests.
 * Separately, a child's output can be awaited in a race against a time limit and a stop flag.
 */
#include "providers/llama/model_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>

#include "net/http_request.h"
#include "support/app_error.h"
#include "support/ids.h"
#include "support/unique_fd.h"

namespace qv::providers::llama {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::string errno_text(int err) { return IoError::from_errno(err).display(); }

// Finishes just when the flag is set, so in a race its completion means a stop. The flag is read
// before the first sleep, so one already set is seen without waiting for `poll`.
asio::awaitable<void> watch_stop(const std::atomic<bool>& stop, std::chrono::milliseconds poll) {
  for (;;) {
    if (stop.load()) co_return;
    co_await platform::async_sleep(poll);
  }
}

// A loopback port that was free a moment ago.
std::expected<std::uint16_t, std::string> free_loopback_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname below reads back which one. The
  // socket closes on return, which leaves the port for the server to bind.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return std::unexpected(errno_text(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return ntohs(addr.sin_port);
}

}  // namespace

asio::awaitable<ChildWait> wait_child_or_stop(platform::ChildProcess& child,
                                              std::chrono::milliseconds limit,
                                              const std::atomic<bool>& stop,
                                              const ServerTimings& timings) {
  // The variant's index follows the order of the operands: 0 for the capture, 1 for the limit, 2
  // for the stop. The first to finish cancels the other two, so the child's output is no longer
  // being read when it is killed below.
  auto ended = co_await (platform::async_capture(child, std::nullopt) ||
                         platform::async_sleep(limit) || watch_stop(stop, timings.stop_poll));
  ChildWait out;
  switch (ended.index()) {
    case 0: {
      auto& captured = std::get<0>(ended);
      if (!captured) {
        child.kill_and_wait();
        out.end = ChildWait::End::kFailed;
        out.error = captured.error().io_error() ? captured.error().io_error()->display()
                                                : captured.error().text();
      } else {
        // `end` keeps its default kExited here, whatever the child's exit status was.
        out.output = std::move(*captured);
      }
      break;
    }
    case 1:
      child.kill_and_wait();
      out.end = ChildWait::End::kTimedOut;
      break;
    default:
      child.kill_and_wait();
      out.end = ChildWait::End::kStopped;
      break;
  }
  co_return out;
}

std::string acceleration_label(const std::optional<CudaDevice>& device) {
  if (!device) return "CPU";
  return "GPU · " + device->name + "（CUDA）";
}

std::vector<std::string> server_arguments(const fs::path& model_dir,
                                          const std::optional<CudaDevice>& device,
                                          std::uint16_t port) {
  std::vector<std::string> args;
  if (device) {
    args = {"--device", device->id,         "--split-mode",    "none",    "--n-gpu-layers",
            "99",       "--mmproj-offload", "--mmproj-device", device->id};
  } else {
    args = {"--n-gpu-layers", "0", "--no-mmproj-offload"};
  }
  const std::vector<std::string> rest = {"-m",          (model_dir / kModelFile).string(),
                                         "--mmproj",    (model_dir / kMmprojFile).string(),
                                         "--host",      "127.0.0.1",
                                         "--port",      std::to_string(port),
                                         "--ctx-size",  "8192",
                                         "--parallel",  "1",
                                         "--no-webui",  "--jinja",
                                         "--reasoning", "off"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

asio::awaitable<std::expected<LocalModelServer, std::string>> start_local_model_server(
    ServerLayout layout, std::optional<CudaDevice> device, const std::atomic<bool>& stop,
    ServerTimings timings) {
  using Failed = std::unexpected<std::string>;
  auto port = free_loopback_port();
  if (!port) co_return Failed(port.error());
  const std::string key = ids::new_uuid_v4();
  // References into `layout` stay valid across the awaits because the coroutine holds its own
  // copy. `stop` refers to the caller's flag, which must outlive the start.
  const std::string& folder = device ? layout.cuda_folder : layout.cpu_folder;
  const std::string& program = device ? layout.cuda_executable : layout.cpu_executable;

  // Absolute, since the child runs in the program's folder.
  std::error_code ec;
  const fs::path model_dir = fs::absolute(layout.model_dir, ec);
  if (ec) co_return Failed(errno_text(ec.value()));
  const fs::path log = model_dir / (folder + ".log");
  {
    // Creating the log up front reports an unwritable folder before any process exists, and clears
    // what an earlier start wrote. Folder "runtime" gives "runtime.log" in the model folder.
    UniqueFd created(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!created.valid()) co_return Failed(errno_text(errno));
  }
  platform::ProcessOptions options;
  options.program = model_dir / folder / program;
  options.cwd = options.program.parent_path();
  options.args = server_arguments(model_dir, device, *port);
  // The key reaches the server out of sight of the process list.
  options.env["LLAMA_API_KEY"] = key;
  options.stdin_mode = platform::Stdio::Null;
  options.stdout_mode = platform::Stdio::Null;
  options.stderr_mode = platform::Stdio::File;
  options.stderr_file = log;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) {
    const auto& e = child.error();
    co_return Failed("本地模型启动失败：" + (e.io_error() ? e.io_error()->display() : e.text()));
  }

  LocalModelServer server{.process = std::move(*child),
                          .base_url = "http://127.0.0.1:" + std::to_string(*port),
                          .api_key = key,
                          .acceleration = acceleration_label(device),
                          .connect_timeout = timings.connect_timeout,
                          .request_timeout = timings.request_timeout};
  const auto deadline = std::chrono::steady_clock::now() + timings.ready_limit;
  // Every return below that is not the handle drops the process, which kills its group.
  for (;;) {
    // Read once per round: with the default timings a stop can take one health attempt and one
    // pause, about 2.25 s, to be noticed.
    if (stop.load()) co_return Failed("已停止分类");
    auto ended = server.process.try_wait();
    if (!ended) {
      const auto& e = ended.error();
      co_return Failed(e.io_error() ? e.io_error()->display() : e.text());
    }
    // An empty inner value means the process is still running. Looking at this before asking for
    // health turns a crash during loading into an exit status instead of a wait for the deadline.
    if (*ended) {
      co_return Failed("本地模型进程退出（" + platform::format_exit_status(**ended) +
                       "），请重新安装或检查可用内存");
    }
    net::HttpRequest health;
    health.url = server.base_url + "/health";
    health.no_proxy = true;
    health.redirects = net::Redirects::kNone;
    health.connect_timeout = timings.health_timeout;
    health.timeout = timings.health_timeout;
    health.own_connection = true;
    auto answer = co_await net::send_http_request(std::move(health));
    // A refused connection or another status, such as 503 while the model loads, counts as not
    // ready yet and leads to another round.
    if (answer && answer->status >= 200 && answer->status <= 299) co_return std::move(server);
    // Tested after the attempt, so at least one request is made and a late answer is still
    // accepted. With the defaults the timeout can therefore come about 2.25 s after the 120 s.
    if (std::chrono::steady_clock::now() > deadline) co_return Failed("本地模型加载超时");
    co_await platform::async_sleep(timings.ready_poll);
  }
}

net::HttpRequest LocalModelServer::request(std::string method, std::string_view path) const {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = base_url + std::string(path);
  r.no_proxy = true;
  r.redirects = net::Redirects::kNone;
  r.connect_timeout = connect_timeout;
  r.timeout = request_timeout;
  r.header("Authorization", "Bearer " + api_key, true);
  return r;
}

}  // namespace qv::providers::llama
