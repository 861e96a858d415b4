/*
 * Runs a small HTTP server on its own thread and a client that talks to it with blocking calls. A
 * send goes through exchange_blocking to serve, which records the request, takes one scripted step
 * and turns it into a reply, a closed connection or a refused session. The client maps that back
 * to a response or an error. The step queue and the request log are shared between the test and
 * the server thread under mu_. Steps should be scripted before the request that is meant to use
 * them.
 */
#include "fakes/understand_proxy/understand_proxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/runtime.h"

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Tells a refused session from an ordinary 401: a raw(401, ...) step carries no such header, so
// the client passes it on as a normal response.
constexpr char kRefusedHeader[] = "X-Fake-Session";

// Either `response` is set, or `kind` and `detail` say which stage failed and why. `refused` comes
// together with a response.
struct Exchange {
  std::optional<net::CloudResponse> response;
  bool refused = false;
  std::string kind;
  std::string detail;
};

// One POST over a fresh connection, on the calling thread: enough for a loopback peer.
Exchange exchange_blocking(const net::CloudRequest& request) {
  Exchange out;
  const std::string rest = request.url.substr(std::string_view("http://").size());
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const auto colon = authority.find(':');
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address(authority.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(authority.substr(colon + 1)))),
                 ec);
  if (ec) {
    out.kind = "连接未建立";
    out.detail = ec.message();
    return out;
  }
  http::request<http::string_body> req{http::verb::post, rest.substr(slash), 11};
  req.set(http::field::host, authority);
  req.set(http::field::authorization, std::string("Bearer ") + FakeCloudAccess::kToken);
  req.set("apikey", "fake-publishable-key");
  // Set after the defaults, so a caller's header replaces a default of the same name.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.body() = request.body;
  // Derives Content-Length from the body, so it has to follow the body assignment.
  req.prepare_payload();
  http::write(socket, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // Skipped after a failed write, which leaves the write's error in `ec` for the check below.
  if (!ec) http::read(socket, buffer, res, ec);
  if (ec) {
    out.kind = "请求未完成";
    out.detail = ec.message();
    return out;
  }
  out.refused = res[kRefusedHeader] == "refused";
  out.response = net::CloudResponse{static_cast<long>(res.result_int()), res.body()};
  return out;
}

}  // namespace

ProxyStep ProxyStep::json(const nlohmann::json& reply) {
  return ProxyStep{Kind::kReply, 200, reply.dump()};
}
ProxyStep ProxyStep::raw(int status, std::string body) {
  return ProxyStep{Kind::kReply, status, std::move(body)};
}
// The status 0 is never sent, because serve handles kDrop before it builds a response.
ProxyStep ProxyStep::drop() { return ProxyStep{Kind::kDrop, 0, {}}; }
ProxyStep ProxyStep::refuse_session() { return ProxyStep{Kind::kRefuseSession, 401, {}}; }

struct FakeUnderstandProxy::Impl {
  asio::io_context io;
  // Built from `io`, so it must stay declared after it.
  tcp::acceptor acceptor{io};
};

FakeUnderstandProxy::FakeUnderstandProxy() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, so several fakes can run side by side.
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  // Started last: the acceptor already listens, so base_url() works and clients can connect as
  // soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

FakeUnderstandProxy::~FakeUnderstandProxy() {
  // Must be set before the poke, since serve tests it right after accept returns; otherwise the
  // poke would be read as a request.
  stopping_ = true;
  // A plain connection wakes the blocking accept.
  beast::error_code ec;
  tcp::socket poke(impl_->io);
  poke.connect(impl_->acceptor.local_endpoint(), ec);
  thread_.join();
}

std::string FakeUnderstandProxy::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void FakeUnderstandProxy::script(std::vector<ProxyStep> steps) {
  std::lock_guard lock(mu_);
  for (auto& s : steps) steps_.push_back(std::move(s));
}

std::vector<ProxyRequest> FakeUnderstandProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Handles one connection at a time and one request per connection, so steps are used up in the
// order connections are accepted.
void FakeUnderstandProxy::serve() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(impl_->io);
    impl_->acceptor.accept(socket, ec);
    if (stopping_) return;
    if (ec) continue;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    // An unreadable request is neither recorded nor charged a step.
    if (ec) continue;
    ProxyStep step = ProxyStep::raw(500, R"({"error":{"message":"script exhausted"}})");
    {
      // Recording and taking the step happen under one lock, which is released before any socket
      // write.
      std::lock_guard lock(mu_);
      // With exceptions turned off, parse returns a discarded value for bad JSON, which becomes
      // null below.
      ProxyRequest seen{std::string(req.target()), std::string(req[http::field::authorization]),
                        req.body(), nlohmann::json::parse(req.body(), nullptr, false)};
      if (seen.json.is_discarded()) seen.json = nullptr;
      requests_.push_back(std::move(seen));
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    // The request is already recorded and its step spent; the client sees its read fail.
    if (step.kind == ProxyStep::Kind::kDrop) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      continue;
    }
    http::response<http::string_body> res{static_cast<http::status>(step.status), 11};
    res.set(http::field::content_type, "application/json");
    if (step.kind == ProxyStep::Kind::kRefuseSession) res.set(kRefusedHeader, "refused");
    res.body() = step.body;
    res.prepare_payload();
    res.keep_alive(false);
    http::write(socket, res, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
}

FakeCloudAccess::FakeCloudAccess(std::string base_url, bool logged_in)
    : base_url_(std::move(base_url)), logged_in_(logged_in) {}

void FakeCloudAccess::set_logged_in(bool logged_in) { logged_in_ = logged_in; }

std::optional<std::string> FakeCloudAccess::cloud_function_url(std::string_view name) const {
  // No server address means no function URL, which callers see as nullopt.
  if (base_url_.empty()) return std::nullopt;
  return base_url_ + "/functions/v1/" + std::string(name) + "?forceFunctionRegion=ap-northeast-1";
}

net::CloudSession FakeCloudAccess::current_session() const {
  net::CloudSession s;
  s.logged_in = logged_in_;
  if (s.logged_in) {
    s.user_id = "user-1";
    s.email = "user@example.com";
  }
  return s;
}

boost::asio::awaitable<Result<net::CloudResponse>> FakeCloudAccess::send_authorized_request(
    net::CloudRequest request, std::string label) {
  // Counted before the sign-in check, so sends() can exceed the number of requests the server saw.
  ++sends_;
  if (!logged_in_) co_return fail(AppError::cloud(kSignInText));
  // Capturing by reference works because `request` is a by-value parameter held in the coroutine
  // frame until the await finishes.
  auto work = [&request] { return exchange_blocking(request); };
  auto task = run_blocking(std::move(work));
  const Exchange outcome = co_await std::move(task);
  if (outcome.refused) {
    // A refusal signs the account out, so later sends fail above without reaching the server until
    // set_logged_in(true).
    logged_in_ = false;
    co_return fail(AppError::cloud(kSignInText));
  }
  if (!outcome.response) {
    co_return fail(AppError::cloud(label + "（" + outcome.kind + "）: " + outcome.detail));
  }
  // Any HTTP status counts as success here, 500 included; only transport failures and refusals
  // become errors.
  co_return std::move(*outcome.response);
}

}  // namespace qv::test
