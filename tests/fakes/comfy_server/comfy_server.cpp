#include "fakes/comfy_server/comfy_server.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/comfy/workflow.h"

namespace qv::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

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

// One open socket: the test's messages wait in `queue` for the connection's own thread.
struct FakeComfyServer::Socket {
  std::string client_id;
  std::deque<std::pair<int, std::string>> queue;  // 0 text, 1 binary, 2 close
  bool open = true;
};

struct FakeComfyServer::Impl {
  explicit Impl(unsigned short port)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {}
  asio::io_context io;
  tcp::acceptor acceptor;
};

FakeComfyServer::FakeComfyServer(unsigned short port) : impl_(std::make_unique<Impl>(port)) {
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

FakeComfyServer::~FakeComfyServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  {
    // Wake the blocking accept with one last connection.
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(impl_->acceptor.local_endpoint(), ec);
  }
  thread_.join();
  for (auto& w : workers_) w.join();
}

std::string FakeComfyServer::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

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
  std::lock_guard lock(mu_);
  for (auto& s : sockets_) {
    if (s->open) s->queue.emplace_back(kind, payload);
  }
  stop_cv_.notify_all();
}

void FakeComfyServer::socket_send_text(const std::string& text) { push(0, text); }
void FakeComfyServer::socket_send_binary(const std::string& bytes) { push(1, bytes); }
void FakeComfyServer::socket_close_all() { push(2, ""); }

bool FakeComfyServer::wait_open_sockets(std::size_t n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return stop_cv_.wait_for(lock, bound, [&] {
    return static_cast<std::size_t>(std::count_if(sockets_.begin(), sockets_.end(),
                                                  [](const auto& s) { return s->open; })) >= n;
  });
}

void FakeComfyServer::serve() {
  while (!stopping_) {
    boost::system::error_code ec;
    tcp::socket socket(impl_->io);
    impl_->acceptor.accept(socket, ec);
    if (ec || stopping_) break;
    workers_.emplace_back([this, fd = socket.release()] { handle(fd); });
  }
}

void FakeComfyServer::handle(int fd) {
  asio::io_context io;
  tcp::socket socket(io, tcp::v4(), fd);
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    ComfyAnswer answer{.status = 404, .body = R"({"error":"not found"})"};
    const std::string method(req.method_string());
    const std::string target(req.target());
    if (boost::beast::websocket::is_upgrade(req)) {
      boost::beast::websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept(req, ec);
      if (ec) return;
      auto me = std::make_shared<Socket>();
      const auto at = target.find("clientId=");
      me->client_id = at == std::string::npos ? "" : target.substr(at + 9);
      std::unique_lock lock(mu_);
      ++upgrades_;
      sockets_.push_back(me);
      stop_cv_.notify_all();
      for (;;) {
        stop_cv_.wait(lock, [&] { return stopping_.load() || !me->queue.empty(); });
        if (stopping_) break;
        auto [kind, payload] = std::move(me->queue.front());
        me->queue.pop_front();
        lock.unlock();
        if (kind == 2) {
          ws.close(boost::beast::websocket::close_code::going_away, ec);
        } else {
          ws.binary(kind == 1);
          ws.write(asio::buffer(payload), ec);
        }
        lock.lock();
        if (kind == 2 || ec) break;
      }
      me->open = false;
      stop_cv_.notify_all();
      return;
    }
    {
      std::unique_lock lock(mu_);
      requests_.push_back({method, target, req.body()});
      if (auto it = answers_.find({method, target}); it != answers_.end()) answer = it->second;
      if (answer.hold) {
        stop_cv_.wait(lock, [&] { return stopping_.load(); });
        return;
      }
    }
    if (answer.then) answer.then();
    if (answer.raw) {
      asio::write(socket, asio::buffer(*answer.raw), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    res.set(http::field::content_type, answer.content_type);
    for (const auto& [k, v] : answer.headers) res.set(k, v);
    res.body() = answer.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace qv::test
