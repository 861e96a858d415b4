/*
 * Accepts connections on a thread of its own, over plain TCP or TLS, and serves them one after
 * another or side by side. For each request it reads only the header, calls the handler with it,
 * and lets the returned After decide whether the connection goes on, closes in order or is
 * dropped. The constructor already binds the port, so the address is known before start(); stop()
 * ends the thread and leaves suspended coroutines where they are.
 */
#include "fakes/loopback_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// A fault in a fake is a fault of the test: it ends the program instead of vanishing.
void rethrow(const std::exception_ptr& fault) {
  if (fault) std::rethrow_exception(fault);
}

}  // namespace

// Continues the parse begun by the header read, with a body limit of 1 MiB. `head` is moved from,
// so it must not be used afterwards. Any read error, a body over the limit included, gives
// nullopt.
asio::awaitable<std::optional<LoopbackConnection::Request>> LoopbackConnection::read_rest(
    Head& head) {
  http::request_parser<http::string_body> whole{std::move(head)};
  whole.body_limit(1 << 20);
  if (co_await read(whole)) co_return std::nullopt;
  co_return whole.release();
}

// `bytes` is only a view: what it points to must live until the write has been awaited.
asio::awaitable<beast::error_code> LoopbackConnection::write_raw(std::string_view bytes) {
  beast::error_code ec;
  co_await std::visit(
      [&](auto& s) {
        return asio::async_write(s, asio::buffer(bytes),
                                 asio::redirect_error(asio::use_awaitable, ec));
      },
      stream_);
  co_return ec;
}

asio::awaitable<After> LoopbackConnection::hold() {
  // Never fires: the wait ends with the server, which drops this coroutine unresumed.
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  beast::error_code ec;
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return After::kDrop;
}

asio::awaitable<void> LoopbackConnection::pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  beast::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

After LoopbackConnection::cut() {
  beast::error_code ec;
  // Closes the TCP socket beneath any TLS layer, so a TLS client gets no close_notify and sees the
  // stream broken off.
  std::visit([&](auto& s) { beast::get_lowest_layer(s).socket().close(ec); }, stream_);
  return After::kDrop;
}

// TLS sends its close_notify and waits for the peer's; plain TCP ends only the sending side, so
// the client can still read what is on its way.
asio::awaitable<void> LoopbackConnection::close() {
  beast::error_code ec;
  if (auto* tls = std::get_if<Tls>(&stream_)) {
    co_await tls->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    std::get<Plain>(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
  }
}

LoopbackServer::LoopbackServer(const LoopbackOptions& options)
    : acceptor_(io_), serial_(options.serial), address_(options.address) {
  // One file without the other leaves the server on plain HTTP.
  if (options.cert_file && options.key_file) {
    tls_.emplace(ssl::context::tls_server);
    tls_->use_certificate_chain_file(options.cert_file->string());
    tls_->use_private_key_file(options.key_file->string(), ssl::context::pem);
  }
  tcp::endpoint at(asio::ip::make_address(options.address), options.port);
  acceptor_.open(at.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(at);
  acceptor_.listen();
  // With port 0 the system picks a free one, so the real number is read back from the socket.
  port_ = acceptor_.local_endpoint().port();
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start(Handler handler) {
  handler_ = std::move(handler);
  // Spawned before the thread starts: run() returns at once when it finds no work.
  asio::co_spawn(io_, accept_loop(), rethrow);
  thread_ = std::thread([this] { io_.run(); });
}

void LoopbackServer::stop() {
  io_.stop();
  // The check lets stop() be called again, as the destructor does after an explicit stop, or
  // without any start().
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::base_url() const {
  return (tls_ ? "https://" : "http://") + address_ + ":" + std::to_string(port_);
}

asio::awaitable<void> LoopbackServer::accept_loop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++connections_;
    if (serial_) {
      // The next accept waits until this connection is done, so a handler that holds it also holds
      // up all later clients.
      co_await serve(std::move(socket));
    } else {
      asio::co_spawn(io_, serve(std::move(socket)), rethrow);
    }
  }
}

asio::awaitable<void> LoopbackServer::serve(tcp::socket socket) {
  using Stream = std::variant<LoopbackConnection::Plain, LoopbackConnection::Tls>;
  LoopbackConnection c(
      tls_ ? Stream(std::in_place_type<LoopbackConnection::Tls>, std::move(socket), *tls_)
           : Stream(std::in_place_type<LoopbackConnection::Plain>, std::move(socket)));
  beast::error_code ec;
  if (auto* tls = std::get_if<LoopbackConnection::Tls>(&c.stream_)) {
    co_await tls->async_handshake(ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  for (;;) {
    // A parser takes a single message, hence a new one each round, while `buffer_` stays with the
    // connection and keeps bytes read past the header.
    LoopbackConnection::Head head;
    // The handler sets the limit when it reads the body.
    head.body_limit(boost::none);
    co_await std::visit(
        [&](auto& s) {
          return http::async_read_header(s, c.buffer_, head,
                                         asio::redirect_error(asio::use_awaitable, ec));
        },
        c.stream_);
    // A client that simply closes between requests ends up here too.
    if (ec) co_return;
    switch (co_await handler_(c, head)) {
      // The handler must have read the request's body by now, or its bytes would be parsed as the
      // next header.
      case After::kNextRequest:
        continue;
      case After::kClose:
        co_await c.close();
        co_return;
      case After::kDrop:
        co_return;
    }
  }
}

}  // namespace qv::test
