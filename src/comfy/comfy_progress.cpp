/*
 * Follows ComfyUI's progress messages over one WebSocket per request id and keeps the latest state
 * for readers on other threads. The registry maps each id to a Watch, which two coroutines share
 * on one strand: one reads and reconnects, the other closes the socket when the watch is stopped
 * or idle. A watch stays alive only while ensure_progress_watcher is called again within the idle
 * limit; reading the progress does not renew it. Where both locks are needed, the registry's is
 * taken before the watch's.
 */
#include "comfy/comfy_progress.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "net/whatwg_url.h"

namespace qv::comfy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Socket = websocket::stream<beast::tcp_stream>;

// State of one watched request. The map and both coroutines share ownership, so it outlives its
// removal from the map until the coroutines are done. `mu` guards last_seen and progress; the two
// flags are atomic because they are read without it, and each only ever goes from false to true.
struct ComfyProgressRegistry::Watch {
  explicit Watch(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  std::mutex mu;
  Clock::time_point last_seen = Clock::now();
  std::optional<core::comfy::ComfyProgress> progress;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  // Used only on the strand.
  std::shared_ptr<Socket> socket;
  // Set only during the wait before a reconnect, so that others on the strand can cut that wait
  // short.
  std::shared_ptr<asio::steady_timer> pause;

  void set_progress(std::optional<core::comfy::ComfyProgress> p) {
    std::lock_guard lock(mu);
    progress = std::move(p);
  }
};

namespace {

using Watch = ComfyProgressRegistry::Watch;

bool expired(Watch& w, const ProgressLimits& limits) {
  if (w.stop) return true;
  std::lock_guard lock(w.mu);
  return Clock::now() - w.last_seen >= limits.idle;
}

// Opens the job's socket within the connect limit; nullptr when that fails.
asio::awaitable<std::shared_ptr<Socket>> connect_socket(std::string url, ProgressLimits limits) {
  auto parsed = net::parse_whatwg_url(url);
  if (!parsed || !parsed->host) co_return nullptr;
  std::string host = *parsed->host;
  // The resolver wants an IPv6 address without brackets, "[::1]" as "::1", while the Host header
  // below keeps them.
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<Socket>(ex);
  auto& tcp_layer = beast::get_lowest_layer(*socket);
  // One deadline covers the TCP connect and the WebSocket handshake together; it does not start
  // anew for each.
  tcp_layer.expires_after(limits.connect);
  // Named, not temporaries: GCC 12 mishandles temporaries that live across a co_await.
  const std::string port = std::to_string(parsed->port.value_or(80));
  const std::string host_header = *parsed->host + (parsed->port ? ":" + port : "");
  const std::string target = parsed->pathname() + (parsed->query ? "?" + *parsed->query : "");
  try {
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
    co_await tcp_layer.async_connect(endpoints, asio::use_awaitable);
    // A longer message makes the read fail, which the watcher handles like a lost connection.
    socket->read_message_max(limits.max_message);
    co_await socket->async_handshake(host_header, target, asio::use_awaitable);
  } catch (const std::exception&) {
    co_return nullptr;
  }
  // From here the watcher's own limits apply; the stream never times out by itself.
  tcp_layer.expires_never();
  socket->set_option(
      websocket::stream_base::timeout{.handshake_timeout = websocket::stream_base::none(),
                                      .idle_timeout = websocket::stream_base::none(),
                                      .keep_alive_pings = false});
  co_return socket;
}

// Closes the TCP connection without a WebSocket closing handshake. A pending read then ends with
// an error, and the reader's own shared pointer keeps the stream alive until it does. Call it only
// on the strand; a second call does nothing.
void drop_socket(Watch& w) {
  if (!w.socket) return;
  beast::error_code ec;
  beast::get_lowest_layer(*w.socket).socket().close(ec);
  w.socket.reset();
}

asio::awaitable<void> watch_comfy_progress(std::shared_ptr<Watch> w, std::string url,
                                           ProgressLimits limits) {
  beast::flat_buffer buffer;
  while (!expired(*w, limits)) {
    if (!w->socket) {
      // Without a connection the last known progress may be out of date, so readers get nothing
      // until new messages arrive.
      w->set_progress(std::nullopt);
      w->pause = std::make_shared<asio::steady_timer>(w->strand, limits.retry);
      beast::error_code ec;
      // A cancelled wait returns normally instead of throwing, and the check after it decides
      // whether to go on.
      co_await w->pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      w->pause.reset();
      if (expired(*w, limits)) break;
      w->socket = co_await connect_socket(url, limits);
      continue;
    }
    auto socket = w->socket;  // the guard may drop it while the read waits
    try {
      // async_read appends to the buffer, so without this each message would be joined to the one
      // before.
      buffer.clear();
      co_await socket->async_read(buffer, asio::use_awaitable);
      // Only text messages are applied; binary ones are read and dropped.
      if (socket->got_text()) {
        const auto text = beast::buffers_to_string(buffer.data());
        std::lock_guard lock(w->mu);
        core::comfy::apply_comfy_message(text, w->progress);
      }
    } catch (const std::exception&) {
      // The guard may have dropped this socket during the read, so it is closed here only if it is
      // still the current one. The next round then waits and reconnects.
      if (w->socket == socket) drop_socket(*w);
      w->set_progress(std::nullopt);
    }
  }
  drop_socket(*w);
  // Set last, once the socket is gone: it ends the guard and lets the registry discard the entry.
  w->ended = true;
}

// Wakes every tick while the watcher runs, so that a read that waits for a silent peer still
// ends at the idle limit or at a stop.
asio::awaitable<void> guard_watch(std::shared_ptr<Watch> w, ProgressLimits limits) {
  asio::steady_timer timer(w->strand);
  while (!w->ended) {
    // Repeated at each wake-up until the watcher has ended, because the watcher may be in the
    // middle of connecting, with neither a socket nor a pause to act on yet.
    if (expired(*w, limits)) {
      drop_socket(*w);
      if (w->pause) w->pause->cancel();
    }
    // Never sleeps longer than half a second: a tick of 2000 ms still wakes every 500 ms, which
    // bounds how late a stop is noticed.
    timer.expires_after(std::min(limits.tick, std::chrono::milliseconds(500)));
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

std::string comfy_socket_url(const std::string& endpoint, const std::string& request_id) {
  std::string rest = endpoint;
  if (rest.starts_with("http://")) rest = rest.substr(7);
  return "ws://" + rest + "/ws?clientId=" + request_id;
}

ComfyProgressRegistry::ComfyProgressRegistry(asio::any_io_executor executor, ProgressLimits limits)
    : executor_(std::move(executor)), limits_(limits) {}

// Only asks the watchers to stop and does not wait for them. They hold their Watch and a copy of
// the limits, never the registry, so they may finish after it is gone.
ComfyProgressRegistry::~ComfyProgressRegistry() {
  std::lock_guard lock(mu_);
  for (auto& [id, w] : entries_) w->stop = true;
}

// Renews the watch for this id or starts a new one, returning after the first connection attempt.
// Ended entries are swept first, so an id whose watcher has finished gets a fresh one. The lock is
// released before the connect, as a mutex must not be held across a suspension, and the registry
// must outlive the call because it is used again afterwards.
asio::awaitable<void> ComfyProgressRegistry::ensure_progress_watcher(std::string request_id,
                                                                     std::string endpoint) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [](const auto& e) { return e.second->ended.load(); });
    if (auto it = entries_.find(request_id); it != entries_.end()) {
      std::lock_guard entry_lock(it->second->mu);
      it->second->last_seen = Clock::now();
      co_return;
    }
  }
  auto w = std::make_shared<Watch>(executor_);
  const auto url = comfy_socket_url(endpoint, request_id);
  // Nothing else knows `w` yet, so its socket is set here before the tasks start.
  w->socket = co_await asio::co_spawn(w->strand, connect_socket(url, limits_), asio::use_awaitable);
  {
    std::lock_guard lock(w->mu);
    // Connecting may have taken a while, and that time must not count as idle.
    w->last_seen = Clock::now();
  }
  // A failed first attempt leaves the socket null, and the watcher then begins with the retry
  // pause.
  asio::co_spawn(w->strand, watch_comfy_progress(w, url, limits_), asio::detached);
  asio::co_spawn(w->strand, guard_watch(w, limits_), asio::detached);
  std::lock_guard lock(mu_);
  entries_[request_id] = std::move(w);
}

std::optional<ComfyProgressReading> ComfyProgressRegistry::read_comfy_progress(
    const std::string& request_id, const std::optional<std::string>& prompt_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(request_id);
  if (it == entries_.end() || !prompt_id) return std::nullopt;
  std::lock_guard entry_lock(it->second->mu);
  const auto& p = it->second->progress;
  // Progress that belongs to another prompt is withheld rather than shown for the wrong job.
  if (!p || p->prompt_id != *prompt_id) return std::nullopt;
  return ComfyProgressReading{p->label, p->value, p->max};
}

void ComfyProgressRegistry::remove_comfy_progress(const std::string& request_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(request_id);
  if (it == entries_.end()) return;
  auto w = std::move(it->second);
  entries_.erase(it);
  w->stop = true;
  // The socket and the pause belong to the strand, so they are touched there and not on the
  // caller's thread. This ends a waiting read or pause without waiting for the guard's next
  // wake-up.
  asio::post(w->strand, [w] {
    drop_socket(*w);
    if (w->pause) w->pause->cancel();
  });
}

// An entry can stay in the map after its watcher has ended, so finding it is not enough.
bool ComfyProgressRegistry::watching(const std::string& request_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(request_id);
  return it != entries_.end() && !it->second->ended;
}

}  // namespace qv::comfy
