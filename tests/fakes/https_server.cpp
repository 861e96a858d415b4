/*
 * Serves scripted answers over HTTPS by exact request target and logs the requests it could read.
 * set and handle fill two maps guarded by mu_; the server's callback brings each request to
 * Impl::answer, which logs it, looks up both maps under the lock and replies after letting the
 * lock go. Ordinary answers go out as one Beast message, while those to be sliced, cut off or
 * stalled go through write_streamed.
 */
#include "fakes/https_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/loopback_server.h"
#include "platform/process.h"

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A failed fatal assertion only returns from this function, which is why it is void; the caller
// carries on unless it checks for the failure itself.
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
  // Piped so that openssl's own message is in r->err for the assertion below.
  opt.stderr_mode = platform::Stdio::Pipe;
  auto r = platform::run_process(opt, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r.has_value()) << "openssl did not run";
  ASSERT_TRUE(r->status.success()) << r->err;
}

// Being nested, it may use the private maps, log and mutex of FakeHttpsServer.
struct FakeHttpsServer::Impl {
  explicit Impl(const LoopbackOptions& options) : server(options) {}
  static asio::awaitable<After> answer(FakeHttpsServer& self, LoopbackConnection& c,
                                       LoopbackConnection::Head& head);
  LoopbackServer server;
};

FakeHttpsServer::FakeHttpsServer(const std::filesystem::path& cert_file,
                                 const std::filesystem::path& key_file)
    : FakeHttpsServer(cert_file, key_file, "127.0.0.1", 0) {}

FakeHttpsServer::FakeHttpsServer(const std::filesystem::path& cert_file,
                                 const std::filesystem::path& key_file, const std::string& address,
                                 unsigned short port)
    : impl_(std::make_unique<Impl>(LoopbackOptions{.port = port,
                                                   .address = address,
                                                   .cert_file = cert_file,
                                                   .key_file = key_file,
                                                   .serial = true})) {
  // Started from the constructor body, when the maps and the mutex already exist, since a request
  // may come at once. The callback captures this, so the object must stay at its address.
  impl_->server.start([this](LoopbackConnection& c, LoopbackConnection::Head& head) {
    return Impl::answer(*this, c, head);
  });
}

// Defined here because unique_ptr needs the complete Impl to delete it.
FakeHttpsServer::~FakeHttpsServer() = default;

std::string FakeHttpsServer::base_url() const { return impl_->server.base_url(); }

int FakeHttpsServer::connections() const { return impl_->server.connections(); }

void FakeHttpsServer::set(const std::string& target, FakeResponse response) {
  std::lock_guard lock(mu_);
  // Held by shared pointer to const, so a request being answered keeps the response it found while
  // a later set replaces the entry.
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

// Understands the open-ended range only; a closed one such as bytes=4-7 gets 416. For 10 bytes of
// content, bytes=4- gives 206 with the last 6 bytes and the Content-Range bytes 4-9/10, while
// bytes=10- gets 416 because nothing is left to send.
FakeResponse file_response(const std::string& content, const FakeRequest& request,
                           bool ignore_range) {
  std::size_t from = 0;
  if (request.range && !ignore_range) {
    auto asked = std::string_view(*request.range);
    if (!asked.starts_with("bytes=") || !asked.ends_with("-")) return {.status = 416};
    // The prefix takes 6 characters and the dash 1, hence size - 7. If no number stands between
    // them, stoull throws.
    from = std::stoull(std::string(asked.substr(6, asked.size() - 7)));
    if (from >= content.size()) return {.status = 416};
    return {.status = 206,
            .body = content.substr(from),
            .headers = {{"Content-Range",
                         fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size())}}};
  }
  return {.status = 200, .body = content};
}

namespace {

// Writes the head and the body piece by piece, as `canned` says.
asio::awaitable<After> write_streamed(LoopbackConnection& c, const FakeResponse& canned) {
  std::string head = "HTTP/1.1 " + std::to_string(canned.status) +
                     " X\r\nContent-Type: " + canned.content_type + "\r\nConnection: close\r\n";
  // Content-Length tells the full size even when break_after will cut the body short, so the
  // client can notice the missing bytes.
  head += canned.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                         : "Content-Length: " + std::to_string(canned.body.size()) + "\r\n";
  for (const auto& [name, value] : canned.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  beast::error_code ec = co_await c.write_raw(head);
  // Without piece_bytes the whole body is one piece. For an empty body that is 0, but the loop
  // ends before using it.
  const std::size_t piece = canned.piece_bytes > 0 ? canned.piece_bytes : canned.body.size();
  std::size_t sent = 0;
  while (!ec) {
    // Both limits are tested before the end of the body, so a limit equal to the body size still
    // takes effect, and a chunked body then lacks its closing chunk. A limit of 0 acts right after
    // the head. If both are reached together, the break wins.
    if (canned.break_after && sent >= *canned.break_after) co_return After::kClose;
    if (canned.stall_after && sent >= *canned.stall_after) co_return co_await c.hold();
    if (sent >= canned.body.size()) break;
    std::size_t n = std::min(piece, canned.body.size() - sent);
    for (const auto& limit : {canned.break_after, canned.stall_after}) {
      // Shortens the piece to stop exactly at the limit: a 20-byte body in pieces of 4 with
      // break_after 10 goes out as 4, 4 and 2. The subtraction cannot wrap, because the tests
      // above leave sent below each limit that is set.
      if (limit) n = std::min(n, *limit - sent);
    }
    std::string framed(canned.body, sent, n);
    // Chunk sizes are hexadecimal, so 26 bytes are announced as 1a. The framing is not counted in
    // sent, which measures body bytes alone.
    if (canned.chunked) framed = fmt::format("{:x}\r\n{}\r\n", n, framed);
    ec = co_await c.write_raw(framed);
    sent += n;
    if (canned.piece_delay.count() > 0) co_await c.pause(canned.piece_delay);
  }
  if (!ec && canned.chunked) ec = co_await c.write_raw("0\r\n\r\n");
  co_return ec ? After::kDrop : After::kClose;
}

}  // namespace

asio::awaitable<After> FakeHttpsServer::Impl::answer(FakeHttpsServer& self, LoopbackConnection& c,
                                                     LoopbackConnection::Head& head) {
  auto req = co_await c.read_rest(head);
  // A request that could not be read never enters the log.
  if (!req) co_return After::kDrop;
  static const auto kNotFound = std::make_shared<const FakeResponse>(
      FakeResponse{.status = 404, .body = "not found", .content_type = "text/plain"});
  std::shared_ptr<const FakeResponse> found = kNotFound;
  FakeRequest seen{.method = std::string(req->method_string()),
                   .target = std::string(req->target()),
                   .host = std::string((*req)[http::field::host]),
                   .body = req->body()};
  if (auto it = req->find(http::field::range); it != req->end()) {
    // Left unset when the header is absent, which file_response takes as a request for the whole
    // content.
    seen.range = std::string(it->value());
  }
  if (auto it = req->find(http::field::authorization); it != req->end()) {
    seen.authorization = std::string(it->value());
  }
  if (auto it = req->find("apikey"); it != req->end()) seen.apikey = std::string(it->value());
  std::function<FakeResponse(const FakeRequest&)> handler;
  {
    std::lock_guard lock(self.mu_);
    // Logged before anything is written, so requests that end up held or cut off are in the log
    // too.
    self.requests_.push_back(seen);
    if (auto it = self.handlers_.find(seen.target); it != self.handlers_.end()) {
      // Copied so that it can run after the lock is released; a handler may then call set or
      // requests on this server without a deadlock.
      handler = it->second;
    }
    if (auto it = self.responses_.find(seen.target); it != self.responses_.end()) {
      found = it->second;
    }
  }
  bool close = false;
  if (handler) {
    // A handler wins over a response set for the same target, and its reply goes out with
    // keep-alive off.
    found = std::make_shared<const FakeResponse>(handler(seen));
    close = true;
  }
  const FakeResponse& canned = *found;
  // Comes first, so the other fields of a held answer have no effect.
  if (canned.hold) co_return co_await c.hold();
  if (canned.piece_bytes > 0 || canned.break_after || canned.stall_after) {
    co_return co_await write_streamed(c, canned);
  }
  http::response<http::string_body> res{static_cast<http::status>(canned.status), req->version()};
  res.set(http::field::content_type, canned.content_type);
  for (const auto& [name, value] : canned.headers) res.set(name, value);
  res.keep_alive(req->keep_alive() && !close);
  res.body() = canned.body;
  if (canned.chunked) {
    res.chunked(true);
  } else {
    // Computes Content-Length from the body, so the body must be in place by now. A chunked reply
    // skips this, as its length is told chunk by chunk.
    res.prepare_payload();
  }
  co_return co_await c.reply(res);
}

}  // namespace qv::test
