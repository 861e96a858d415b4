// The common skeleton of the loopback fakes: it listens on 127.0.0.1, accepts connections on a
// thread of its own (over TLS or plain), reads each request's header and hands it to the fake's
// handler. The handler answers through the connection (a formed reply, raw bytes, a body read
// or written piece by piece, a held or cut connection) and says whether the connection goes on.
// Handlers run on the server's one thread: a held connection suspends only itself (unless the
// server is serial), but a handler that blocks holds up every connection.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace qv::test {

// What becomes of a connection once a request is dealt with.
enum class After {
  kNextRequest,  // read the next request on it
  kClose,        // end it in order (TLS close_notify, or a TCP shutdown)
  kDrop,         // it failed or was cut or handed over: leave it as it is
};

class LoopbackConnection {
 public:
  using Plain = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using Head = boost::beast::http::request_parser<boost::beast::http::empty_body>;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  explicit LoopbackConnection(std::variant<Plain, Tls> stream) : stream_(std::move(stream)) {}

  // The rest of the request whose header is in `head`, its body whole (at most 1 MiB); nullopt
  // when the stream failed or the body is too large.
  boost::asio::awaitable<std::optional<Request>> read_rest(Head& head);

  // Reads on into `parser` (as http::async_read does), for bodies taken piece by piece.
  template <class Parser>
  boost::asio::awaitable<boost::beast::error_code> read(Parser& parser) {
    boost::beast::error_code ec;
    co_await std::visit(
        [&](auto& s) {
          return boost::beast::http::async_read(
              s, buffer_, parser, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        },
        stream_);
    co_return ec;
  }

  // Writes a formed reply; the connection goes on when the reply keeps it alive.
  template <class Body>
  boost::asio::awaitable<After> reply(boost::beast::http::response<Body>& res) {
    boost::beast::error_code ec;
    co_await std::visit(
        [&](auto& s) {
          return boost::beast::http::async_write(
              s, res, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        },
        stream_);
    if (ec) co_return After::kDrop;
    co_return res.keep_alive() ? After::kNextRequest : After::kClose;
  }

  // Writes bytes as they are (a head of its own making, a body piece, a broken reply).
  boost::asio::awaitable<boost::beast::error_code> write_raw(std::string_view bytes);
  // Sends nothing more and keeps the connection open until the server stops.
  boost::asio::awaitable<After> hold();
  // Waits `delay` without holding up other connections.
  boost::asio::awaitable<void> pause(std::chrono::milliseconds delay);
  // Closes the socket at once: a peer that breaks off.
  After cut();
  // The plain stream, for a switch of protocol (nullptr over TLS); the handler that takes it
  // over answers After::kDrop.
  Plain* plain() { return std::get_if<Plain>(&stream_); }

 private:
  friend class LoopbackServer;
  // Ends the connection in order (see After::kClose).
  boost::asio::awaitable<void> close();

  std::variant<Plain, Tls> stream_;
  boost::beast::flat_buffer buffer_;
};

struct LoopbackOptions {
  // 0: a free one.
  unsigned short port = 0;
  // The local IPv4 address listened on (a test in its own network namespace adds others to lo).
  std::string address = "127.0.0.1";
  // TLS with this certificate chain and private key (PEM files); plain HTTP when unset.
  std::optional<std::filesystem::path> cert_file;
  std::optional<std::filesystem::path> key_file;
  // One connection at a time: the next is accepted only once the last one has ended.
  bool serial = false;
};

class LoopbackServer {
 public:
  // Given each request's header, read with no body limit; the handler reads the body itself.
  using Handler =
      std::function<boost::asio::awaitable<After>(LoopbackConnection&, LoopbackConnection::Head&)>;

  // Listens at once (throws boost::system::system_error when it cannot); serves after start().
  explicit LoopbackServer(const LoopbackOptions& options);
  // Stops; connections still open are dropped.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void start(Handler handler);
  // Ends serving and joins the thread; held and open connections are closed with the server.
  void stop();

  unsigned short port() const { return port_; }
  // "https://127.0.0.1:<port>" or "http://127.0.0.1:<port>"
  std::string base_url() const;
  // TCP connections accepted so far.
  int connections() const { return connections_.load(); }
  // The executor the handlers run on, for timers and posted work.
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  // Declared first so that connections, which hold TLS state, go before it.
  std::optional<boost::asio::ssl::context> tls_;
  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  bool serial_ = false;
  std::string address_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace qv::test
