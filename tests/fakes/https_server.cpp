#include "fakes/https_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/process.h"

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

void make_self_signed_certificate(const std::filesystem::path& cert_file,
                                  const std::filesystem::path& key_file,
                                  const std::vector<std::string>& dns_names) {
  std::string names = "subjectAltName=IP:127.0.0.1";
  for (const auto& n : dns_names) names += ",DNS:" + n;
  platform::ProcessOptions opt;
  opt.program = "openssl";
  opt.args = {"req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              key_file.string(),
              "-out",
              cert_file.string(),
              "-days",
              "2",
              "-subj",
              "/CN=127.0.0.1",
              "-addext",
              names};
  opt.stderr_mode = platform::Stdio::Pipe;
  auto r = platform::run_process(opt, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r.has_value()) << "openssl did not run";
  ASSERT_TRUE(r->status.success()) << r->err;
}

struct FakeHttpsServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
};

FakeHttpsServer::FakeHttpsServer(const std::filesystem::path& cert_file,
                                 const std::filesystem::path& key_file)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(cert_file.string());
  impl_->tls.use_private_key_file(key_file.string(), ssl::context::pem);
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  thread_ = std::thread([this] { serve(); });
}

FakeHttpsServer::~FakeHttpsServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // A plain connection wakes the blocking accept.
  beast::error_code ec;
  tcp::socket poke(impl_->io);
  poke.connect(impl_->acceptor.local_endpoint(), ec);
  thread_.join();
}

std::string FakeHttpsServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void FakeHttpsServer::set(const std::string& target, FakeResponse response) {
  std::lock_guard lock(mu_);
  responses_[target] = std::make_shared<const FakeResponse>(std::move(response));
}

void FakeHttpsServer::handle(const std::string& target,
                             std::function<FakeResponse(const FakeRequest&)> handler) {
  std::lock_guard lock(mu_);
  handlers_[target] = std::move(handler);
}

std::vector<std::string> FakeHttpsServer::requests() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> targets;
  for (const auto& r : requests_) targets.push_back(r.target);
  return targets;
}

std::vector<FakeRequest> FakeHttpsServer::request_log() const {
  std::lock_guard lock(mu_);
  return requests_;
}

FakeResponse file_response(const std::string& content, const FakeRequest& request,
                           bool ignore_range) {
  std::size_t from = 0;
  if (request.range && !ignore_range) {
    auto asked = std::string_view(*request.range);
    if (!asked.starts_with("bytes=") || !asked.ends_with("-")) return {.status = 416};
    from = std::stoull(std::string(asked.substr(6, asked.size() - 7)));
    if (from >= content.size()) return {.status = 416};
    return {.status = 206,
            .body = content.substr(from),
            .headers = {{"Content-Range",
                         fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size())}}};
  }
  return {.status = 200, .body = content};
}

// Writes the head and the body piece by piece. False when the server is to stop at once.
template <class Stream>
bool FakeHttpsServer::write_streamed(Stream& stream, const FakeResponse& canned) {
  beast::error_code ec;
  std::string head = "HTTP/1.1 " + std::to_string(canned.status) +
                     " X\r\nContent-Type: " + canned.content_type + "\r\nConnection: close\r\n";
  head += canned.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                         : "Content-Length: " + std::to_string(canned.body.size()) + "\r\n";
  for (const auto& [name, value] : canned.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  asio::write(stream, asio::buffer(head), ec);
  const std::size_t piece = canned.piece_bytes > 0 ? canned.piece_bytes : canned.body.size();
  std::size_t sent = 0;
  while (!ec) {
    if (canned.break_after && sent >= *canned.break_after) return true;
    if (canned.stall_after && sent >= *canned.stall_after) {
      std::unique_lock lock(mu_);
      stop_cv_.wait(lock, [&] { return stopping_.load(); });
      return false;
    }
    if (sent >= canned.body.size()) break;
    std::size_t n = std::min(piece, canned.body.size() - sent);
    for (const auto& limit : {canned.break_after, canned.stall_after}) {
      if (limit) n = std::min(n, *limit - sent);
    }
    std::string framed(canned.body, sent, n);
    if (canned.chunked) framed = fmt::format("{:x}\r\n{}\r\n", n, framed);
    asio::write(stream, asio::buffer(framed), ec);
    sent += n;
    if (canned.piece_delay.count() > 0) std::this_thread::sleep_for(canned.piece_delay);
  }
  if (!ec && canned.chunked) asio::write(stream, asio::buffer(std::string("0\r\n\r\n")), ec);
  return true;
}

void FakeHttpsServer::serve() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(impl_->io);
    impl_->acceptor.accept(socket, ec);
    if (stopping_) return;
    if (ec) continue;
    ++connections_;
    ssl::stream<tcp::socket> stream(std::move(socket), impl_->tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) continue;
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) break;
      static const auto kNotFound = std::make_shared<const FakeResponse>(
          FakeResponse{.status = 404, .body = "not found", .content_type = "text/plain"});
      std::shared_ptr<const FakeResponse> found = kNotFound;
      FakeRequest seen{.method = std::string(req.method_string()),
                       .target = std::string(req.target()),
                       .host = std::string(req[http::field::host]),
                       .body = req.body()};
      if (auto it = req.find(http::field::range); it != req.end()) {
        seen.range = std::string(it->value());
      }
      if (auto it = req.find(http::field::authorization); it != req.end()) {
        seen.authorization = std::string(it->value());
      }
      std::function<FakeResponse(const FakeRequest&)> handler;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(seen);
        if (auto it = handlers_.find(seen.target); it != handlers_.end()) handler = it->second;
        if (auto it = responses_.find(seen.target); it != responses_.end()) found = it->second;
      }
      bool close = false;
      if (handler) {
        found = std::make_shared<const FakeResponse>(handler(seen));
        close = true;
      }
      const FakeResponse& canned = *found;
      if (canned.hold) {
        std::unique_lock lock(mu_);
        stop_cv_.wait(lock, [&] { return stopping_.load(); });
        return;
      }
      if (canned.piece_bytes > 0 || canned.break_after || canned.stall_after) {
        if (!write_streamed(stream, canned)) return;
        break;
      }
      http::response<http::string_body> res{static_cast<http::status>(canned.status),
                                            req.version()};
      res.set(http::field::content_type, canned.content_type);
      for (const auto& [name, value] : canned.headers) res.set(name, value);
      res.keep_alive(req.keep_alive() && !close);
      res.body() = canned.body;
      if (canned.chunked) {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      http::write(stream, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    stream.shutdown(ec);
  }
}

}  // namespace qv::test
