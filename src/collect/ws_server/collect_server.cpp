/*
 * Accepts loopback HTTP connections, turns those that pass the checks into WebSockets and feeds
 * their messages to a protocol session. start_collect_ws_server spawns one serve_socket per
 * accepted client, which reads the request head, refuses or upgrades it and then stays in
 * collect_connection_loop until a read fails. Incoming bytes pass through GuardedStream before the
 * WebSocket layer parses them; whole messages go to CollectSession, which calls back into
 * ServerPeer for saves and events. Connections share one ServerLoad, counted through
 * ConnectionSlot and InFlight, whose destructors give back what was taken.
 */
#include "collect/ws_server/collect_server.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "collect/browser_image.h"
#include "collect/ws_server/collect_protocol.h"
#include "collect/ws_server/collect_save.h"
#include "collect/ws_server/download_url.h"
#include "collect/ws_server/frame_guard.h"
#include "support/log.h"

namespace qv::collect {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

auto collect_log() { return log::logger("collect::ws_server"); }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The client's side of the socket passes the frame guard on its way in.
class GuardedStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit GuardedStream(beast::tcp_stream stream) : stream_(std::move(stream)) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return stream_; }
  const beast::tcp_stream& next_layer() const noexcept { return stream_; }

  // Reads from the TCP stream with a handler of its own, which shows the bytes to the guard before
  // the caller's handler runs. That handler captures this, so the object must not move while a
  // read is pending.
  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return asio::async_initiate<ReadHandler, void(beast::error_code, std::size_t)>(
        [this](auto h, const MutableBufferSequence& bufs) {
          auto ex = asio::get_associated_executor(h, stream_.get_executor());
          stream_.async_read_some(
              bufs, asio::bind_executor(ex, [this, bufs, h = std::move(h)](beast::error_code ec,
                                                                           std::size_t n) mutable {
                // A refusal by the guard turns the read into an error, so the WebSocket layer
                // fails instead of parsing these bytes. The test is on n alone: bytes that arrive
                // together with an error are checked too.
                if (n > 0 && !watch(bufs, n)) ec = websocket::error::message_too_big;
                std::move(h)(ec, n);
              }));
        },
        handler, buffers);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return stream_.async_write_some(buffers, std::forward<WriteHandler>(handler));
  }

 private:
  // Only the first n bytes of the sequence were filled, and they may span several buffers: with
  // buffers of 1000 and 500 bytes and n = 1200 the guard gets 1000, then 200, in the order they
  // arrived.
  template <class Buffers>
  bool watch(const Buffers& bufs, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(bufs);
         n > 0 && it != asio::buffer_sequence_end(bufs); ++it) {
      const asio::mutable_buffer b = *it;
      const std::size_t take = std::min(n, b.size());
      if (!guard_.feed({static_cast<const std::uint8_t*>(b.data()), take})) return false;
      n -= take;
    }
    return true;
  }

  beast::tcp_stream stream_;
  FrameGuard guard_;
};

// Beast finds teardown and async_teardown by argument-dependent lookup when it closes a WebSocket,
// so a stream type of one's own needs both; they close the TCP stream beneath.
void teardown(beast::role_type role, GuardedStream& s, beast::error_code& ec) {
  beast::teardown(role, s.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(beast::role_type role, GuardedStream& s, TeardownHandler&& handler) {
  beast::async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

// The protocol's outside world on the server.
class ServerPeer final : public CollectPeer {
 public:
  // Keeps only a reference, so the state must outlive the peer; serve_socket holds it in its
  // coroutine frame while the connection loop runs.
  explicit ServerPeer(const CollectState& state) : state_(state) {}

  bool note_text_frame() override { return note_extension_frame(*state_.extension, state_.now()); }
  std::optional<std::string> active_project_id() override {
    if (!state_.active_project) return std::nullopt;
    return core::projects::get_active_project_id(*state_.active_project);
  }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (state_.host) state_.host->emit(event, payload);
  }
  void log_info(std::string_view line) override { collect_log()->info("{}", line); }

  CollectOutcome save_one(const std::string& url, const std::optional<std::string>& source_url,
                          const std::optional<std::string>& project_id) override {
    auto saved = collect_save_one(state_, url, source_url, project_id);
    if (!saved) return {std::nullopt, format_app_error(saved.error())};
    return {CollectSaved{saved->id, saved->name}, {}};
  }

  CollectOutcome save_blob(const BlobUpload& blob) override {
    auto target = core::projects::resolve_target_project(*state_.paths, state_.workspace.get(),
                                                         *state_.db, blob.project_id);
    if (!target) return {std::nullopt, format_app_error(target.error())};
    auto asset =
        import_browser_image_bytes(*target, state_.workspace.get(), *state_.db, blob.bytes,
                                   blob.source_url, blob.file_name, blob.content_type, "extension");
    if (!asset) {
      const std::string text = format_app_error(asset.error());
      collect_log()->warn("collect ws save_blob fail: {} | {}", url_for_log(blob.requested_url),
                          text);
      return {std::nullopt, text};
    }
    if (blob.project_id) {
      // The asset is already in the library here, so a failed link is logged and the save still
      // reports success.
      if (auto linked =
              core::projects::link_assets_to_project(*state_.db, *blob.project_id, {asset->id});
          !linked) {
        collect_log()->warn("link collected asset {} to project failed: {}", asset->id,
                            format_app_error(linked.error()));
      }
    }
    collect_log()->info("collect ws save_blob ok: {} -> {}", url_for_log(blob.requested_url),
                        asset->id);
    if (state_.host) state_.host->schedule_auto_name(*asset);
    return {CollectSaved{asset->id, asset->name}, {}};
  }

 private:
  const CollectState& state_;
};

// What the connections hold between them.
struct ServerLoad {
  std::size_t max_connections;
  std::uint64_t max_in_flight;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::uint64_t> in_flight{0};
};

// One open connection counted against the bound, from the upgrade to its end.
class ConnectionSlot {
 public:
  // fetch_add returns the count before the addition, so claiming and testing are one atomic step
  // and two upgrades cannot both get the last place. With a maximum of 8, the eighth sees 7 and is
  // taken; a ninth sees 8 and takes its addition back.
  explicit ConnectionSlot(ServerLoad& load) : load_(load) {
    taken_ = load_.connections.fetch_add(1) < load_.max_connections;
    if (!taken_) load_.connections.fetch_sub(1);
  }
  ~ConnectionSlot() {
    if (taken_) load_.connections.fetch_sub(1);
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  explicit operator bool() const { return taken_; }

 private:
  ServerLoad& load_;
  bool taken_ = false;
};

// The bytes of one connection's current message, counted against the shared bound.
class InFlight {
 public:
  explicit InFlight(ServerLoad& load) : load_(load) {}
  ~InFlight() { release(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // False, taking nothing, when `n` more bytes would pass the bound.
  bool take(std::uint64_t n) {
    // Adds first and tests afterwards, so two connections cannot both pass on the same free space.
    // With a bound of 1000 and 900 counted, 100 more is taken because the bound itself is allowed,
    // while 101 gives 1001 and is undone.
    if (load_.in_flight.fetch_add(n) + n > load_.max_in_flight) {
      load_.in_flight.fetch_sub(n);
      return false;
    }
    held_ += n;
    return true;
  }
  // Zeroing held_ makes a second call subtract nothing, which the loop relies on: it releases at a
  // drop, again after the message, and the destructor does so once more.
  void release() {
    load_.in_flight.fetch_sub(held_);
    held_ = 0;
  }

 private:
  ServerLoad& load_;
  std::uint64_t held_ = 0;
};

// A message is read in pieces of this size, each counted as it arrives.
constexpr std::size_t kReadPiece = 256u << 10;
// Between messages a connection keeps no more buffer than a text message needs.
constexpr std::size_t kIdleBuffer = 64u << 10;

asio::awaitable<void> collect_connection_loop(Runtime& runtime,
                                              websocket::stream<GuardedStream>& ws,
                                              const CollectState& state, ServerLoad& load) {
  collect_log()->debug("collect ws: connection opened");
  ServerPeer peer(state);
  CollectSession session(peer);
  beast::flat_buffer buffer;
  InFlight held(load);
  for (;;) {
    buffer.clear();
    beast::error_code ec;
    // Past the bound the rest of the message is still read, to keep the connection in step,
    // but not kept.
    bool dropped = false;
    do {
      const std::size_t n = co_await ws.async_read_some(
          buffer, kReadPiece, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // A piece is counted after it has arrived, so up to kReadPiece bytes per connection can sit
      // in the buffer uncounted. At the first piece over the bound the earlier ones are released
      // too, since their buffer is freed here.
      if (!dropped && !held.take(n)) {
        dropped = true;
        held.release();
        buffer.clear();
        buffer.shrink_to_fit();
      }
      if (dropped) buffer.clear();
    } while (!ws.is_message_done());
    // The break above leaves only the inner loop; this one ends the connection, on a normal close
    // as well, which Beast reports as an error.
    if (ec) break;
    const bool text = ws.got_text();
    std::optional<std::string> reply;
    if (dropped) {
      collect_log()->warn("collect ws: message dropped, over {} bytes in flight",
                          load.max_in_flight);
      reply = session.on_dropped(!text, kCollectBusyText);
    } else {
      // A view into buffer, not a copy. The lambda below captures by reference, which holds
      // because this coroutine stays suspended until it finishes and touches neither buffer nor
      // session meanwhile.
      const auto data = buffer.cdata();
      // One message at a time, to the end of every save it starts, before the next read.
      reply = co_await run_blocking(runtime, [&] {
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        return text ? session.on_text({reinterpret_cast<const char*>(p), data.size()})
                    : session.on_binary({p, data.size()});
      });
    }
    // Emptied first because shrink_to_fit keeps whatever is still readable. The count is released
    // after the memory and before the reply is sent, so a client slow to read its reply does not
    // hold in-flight bytes.
    buffer.clear();
    if (buffer.capacity() > kIdleBuffer) buffer.shrink_to_fit();
    held.release();
    if (!reply) continue;
    ws.text(true);
    co_await ws.async_write(asio::buffer(*reply), asio::redirect_error(asio::use_awaitable, ec));
  }
  collect_log()->debug("collect ws: connection closed");
}

// Answers in plain HTTP, so it must run before the stream is moved into the WebSocket. Without a
// text the body is the status's standard phrase, such as "Not Found" for 404.
template <class Body>
asio::awaitable<void> refuse(beast::tcp_stream& stream, const http::request<Body>& req,
                             http::status status, std::string_view text = {}) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(false);
  res.body() = text.empty() ? std::string(http::obsolete_reason(status)) : std::string(text);
  res.prepare_payload();
  beast::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Takes socket, state and load by value so that they live in the coroutine frame as long as the
// connection; runtime is a reference and must outlive it.
asio::awaitable<void> serve_socket(Runtime& runtime, tcp::socket socket, CollectState state,
                                   std::uint16_t port, std::shared_ptr<ServerLoad> load) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // The head alone: a refused request's body is never read.
  http::request_parser<http::empty_body> parser;
  beast::error_code ec;
  // Limits the wait for the request head. It is lifted afterwards because the WebSocket layer
  // brings its own timeouts, and a deadline left here would cut off a working connection.
  stream.expires_after(std::chrono::seconds(30));
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  stream.expires_never();
  const http::request<http::empty_body>& req = parser.get();

  if (req.target() != "/ws") co_return co_await refuse(stream, req, http::status::not_found);
  if (req.method() != http::verb::get) {
    co_return co_await refuse(stream, req, http::status::method_not_allowed);
  }
  if (!websocket::is_upgrade(req)) {
    co_return co_await refuse(stream, req, http::status::upgrade_required);
  }
  // find tells a missing Origin from an empty one: the first is allowed, the second refused. A
  // missing Host reads as empty text and fails the port test.
  const auto origin = req.find(http::field::origin);
  const std::optional<std::string_view> origin_value =
      origin == req.end() ? std::nullopt : std::optional<std::string_view>(origin->value());
  if (!collect_origin_allowed(origin_value) ||
      !collect_host_allowed(req[http::field::host], port)) {
    co_return co_await refuse(stream, req, http::status::forbidden);
  }
  // Claimed before the upgrade, while a 503 can still be sent. Declared before ws, it is destroyed
  // after it, so the place is freed only once the socket is gone.
  const ConnectionSlot slot(*load);
  if (!slot) {
    collect_log()->warn("collect ws: upgrade refused, {} connections open", load->max_connections);
    co_return co_await refuse(stream, req, http::status::service_unavailable,
                              kCollectTooManyConnectionsText);
  }

  websocket::stream<GuardedStream> ws(GuardedStream(std::move(stream)));
  ws.read_message_max(kMaxCollectMessageBytes);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await collect_connection_loop(runtime, ws, state, *load);
}

}  // namespace

bool collect_origin_allowed(std::optional<std::string_view> origin) {
  if (!origin) return true;
  auto starts_ci = [&](std::string_view prefix) {
    return origin->size() > prefix.size() &&
           iequals_ascii(origin->substr(0, prefix.size()), prefix);
  };
  return starts_ci("chrome-extension://") || starts_ci("moz-extension://");
}

// The port must be spelled out: with port 39871, "LOCALHOST:39871" leaves "LOCALHOST" and passes,
// while "localhost" alone or "a.localhost:39871" does not.
bool collect_host_allowed(std::string_view host, std::uint16_t port) {
  const std::string suffix = fmt::format(":{}", port);
  if (!host.ends_with(suffix)) return false;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || iequals_ascii(name, "localhost");
}

asio::awaitable<void> watch_extension_connection(std::shared_ptr<CollectHost> host,
                                                 std::shared_ptr<ExtensionStatus> status,
                                                 std::function<MonotonicTime()> now) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // The tick stands first in the condition so that it runs even without a host to tell.
    if (extension_watch_tick(*status, now()) && host) {
      host->emit(kExtensionDisconnectedEvent, nullptr);
    }
    // Counting on from the last due time instead of the present one keeps the period from
    // drifting; a due time already past completes the wait at once.
    next += kExtensionWatchPeriod;
    timer.expires_at(next);
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> start_collect_ws_server(Runtime& runtime, CollectState state,
                                              CollectServerOptions options) {
  if (!state.client) {
    state.client = std::make_shared<const CollectDownloadClient>(default_collect_download_client());
  }
  // Runs on its own from here, so it goes on even when the bind below fails.
  runtime.spawn(watch_extension_connection(state.host, state.extension, state.now));

  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), options.port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    collect_log()->error("collect ws server stopped: {}", ec.message());
    if (options.on_started) options.on_started(std::nullopt);
    co_return;
  }
  // Asked of the socket because options.port may be 0; the Host check needs the real number.
  const std::uint16_t port = acceptor.local_endpoint().port();
  collect_log()->info("collect ws server listening on ws://127.0.0.1:{}/ws", port);
  if (options.on_started) options.on_started(port);
  auto load = std::make_shared<ServerLoad>(options.max_connections, options.max_in_flight_bytes);
  for (;;) {
    tcp::socket socket(runtime.task_executor());
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // Read before the call, since function arguments have no fixed order and the socket might be
    // moved from first.
    auto sock_ex = socket.get_executor();
    asio::co_spawn(sock_ex, serve_socket(runtime, std::move(socket), state, port, load),
                   [](std::exception_ptr) {});
  }
}

}  // namespace qv::collect
