#include "fakes/comfy_server/comfy_server.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/comfy/workflow.h"
#include "fakes/loopback_server.h"

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

nlohmann::json h3_catalogue() {
  using nlohmann::json;
  json catalogue = json::object();
  for (const char* cls :
       {"UNETLoader", "CLIPLoader", "VAELoader", "LoadImage", "LoraLoaderModelOnly",
        "MiniMaxH3SigmaShift", "MiniMaxH3ImageToVideo", "RandomNoise", "BasicGuider",
        "KSamplerSelect", "BasicScheduler", "SamplerCustomAdvanced", "VAEDecode", "VAEDecodeAudio",
        "CreateVideo", "SaveVideo", "KSampler"}) {
    catalogue[cls] = {{"input", {{"required", json::object()}}}, {"output", json::array()}};
  }
  for (const auto& f : core::comfy::kModelFiles) {
    auto& list =
        catalogue[std::string(f.node_class)]["input"]["required"][std::string(f.input_name)];
    if (list.is_null()) list = json::array({json::array({7, "other.safetensors"}), {{"x", 1}}});
    list[0].push_back(std::string(f.file_name));
  }
  return catalogue;
}

// One open socket: the test's messages wait in `queue` until its connection sends them.
struct FakeComfyServer::Socket {
  std::string client_id;
  std::deque<std::pair<int, std::string>> queue;  // 0 text, 1 binary, 2 close
  bool open = true;
  // The connection's timer, cancelled when a message is queued; used on the server's thread
  // only, and null once the connection has ended.
  asio::steady_timer* wake = nullptr;
};

struct FakeComfyServer::Impl {
  explicit Impl(unsigned short port) : server(LoopbackOptions{.port = port}) {}
  static asio::awaitable<After> answer(FakeComfyServer& self, LoopbackConnection& c,
                                       LoopbackConnection::Head& head);
  static asio::awaitable<After> open_socket(FakeComfyServer& self, LoopbackConnection& c,
                                            const LoopbackConnection::Request& req);
  LoopbackServer server;
};

FakeComfyServer::FakeComfyServer(unsigned short port) : impl_(std::make_unique<Impl>(port)) {
  port_ = impl_->server.port();
  impl_->server.start([this](LoopbackConnection& c, LoopbackConnection::Head& head) {
    return Impl::answer(*this, c, head);
  });
}

FakeComfyServer::~FakeComfyServer() = default;

std::string FakeComfyServer::endpoint() const { return impl_->server.base_url(); }

void FakeComfyServer::set(const std::string& method, const std::string& target,
                          ComfyAnswer answer) {
  std::lock_guard lock(mu_);
  answers_[{method, target}] = std::move(answer);
}

std::vector<ComfyRequestSeen> FakeComfyServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeComfyServer::count(const std::string& method, const std::string& target) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.method == method && r.target == target;
  return n;
}

int FakeComfyServer::socket_upgrades() const {
  std::lock_guard lock(mu_);
  return upgrades_;
}

std::vector<std::string> FakeComfyServer::open_socket_clients() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : sockets_) {
    if (s->open) out.push_back(s->client_id);
  }
  return out;
}

void FakeComfyServer::push(int kind, const std::string& payload) {
  std::vector<std::shared_ptr<Socket>> woken;
  {
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) {
      if (!s->open) continue;
      s->queue.emplace_back(kind, payload);
      woken.push_back(s);
    }
  }
  asio::post(impl_->server.executor(), [woken = std::move(woken)] {
    for (const auto& s : woken) {
      if (s->wake) s->wake->cancel();
    }
  });
}

void FakeComfyServer::socket_send_text(const std::string& text) { push(0, text); }
void FakeComfyServer::socket_send_binary(const std::string& bytes) { push(1, bytes); }
void FakeComfyServer::socket_close_all() { push(2, ""); }

bool FakeComfyServer::wait_open_sockets(std::size_t n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return sockets_cv_.wait_for(lock, bound, [&] {
    return static_cast<std::size_t>(std::count_if(sockets_.begin(), sockets_.end(),
                                                  [](const auto& s) { return s->open; })) >= n;
  });
}

asio::awaitable<After> FakeComfyServer::Impl::open_socket(FakeComfyServer& self,
                                                          LoopbackConnection& c,
                                                          const LoopbackConnection::Request& req) {
  websocket::stream<beast::tcp_stream> ws(std::move(*c.plain()));
  beast::error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return After::kDrop;
  auto me = std::make_shared<Socket>();
  const std::string target(req.target());
  const auto at = target.find("clientId=");
  me->client_id = at == std::string::npos ? "" : target.substr(at + 9);
  asio::steady_timer wake(co_await asio::this_coro::executor);
  me->wake = &wake;
  {
    std::lock_guard lock(self.mu_);
    ++self.upgrades_;
    self.sockets_.push_back(me);
  }
  self.sockets_cv_.notify_all();
  for (;;) {
    std::optional<std::pair<int, std::string>> next;
    {
      std::lock_guard lock(self.mu_);
      if (!me->queue.empty()) {
        next = std::move(me->queue.front());
        me->queue.pop_front();
      }
    }
    if (!next) {
      // A message queued from now on cancels this wait: both run on this thread.
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto& [kind, payload] = *next;
    if (kind == 2) {
      co_await ws.async_close(websocket::close_code::going_away,
                              asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    ws.binary(kind == 1);
    co_await ws.async_write(asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  me->wake = nullptr;
  {
    std::lock_guard lock(self.mu_);
    me->open = false;
  }
  self.sockets_cv_.notify_all();
  co_return After::kDrop;
}

asio::awaitable<After> FakeComfyServer::Impl::answer(FakeComfyServer& self, LoopbackConnection& c,
                                                     LoopbackConnection::Head& head) {
  auto req = co_await c.read_rest(head);
  if (!req) co_return After::kDrop;
  if (websocket::is_upgrade(*req)) co_return co_await open_socket(self, c, *req);
  ComfyAnswer answer{.status = 404, .body = R"({"error":"not found"})"};
  const std::string method(req->method_string());
  const std::string target(req->target());
  {
    std::lock_guard lock(self.mu_);
    std::vector<std::string> fields;
    for (const auto& f : *req)
      fields.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
    self.requests_.push_back({method, target, req->body(), std::move(fields)});
    if (auto it = self.answers_.find({method, target}); it != self.answers_.end()) {
      answer = it->second;
    }
  }
  if (answer.hold) co_return co_await c.hold();
  if (answer.then) answer.then();
  if (answer.raw) {
    co_await c.write_raw(*answer.raw);
    co_return After::kClose;
  }
  http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
  res.set(http::field::content_type, answer.content_type);
  for (const auto& [k, v] : answer.headers) res.set(k, v);
  res.body() = answer.body;
  res.keep_alive(req->keep_alive());
  res.prepare_payload();
  co_return co_await c.reply(res);
}

}  // namespace qv::test
