#include "fakes/comfy_server/comfy_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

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

struct FakeComfyServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

FakeComfyServer::FakeComfyServer() : impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

FakeComfyServer::~FakeComfyServer() {
  stopping_ = true;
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
    {
      std::unique_lock lock(mu_);
      requests_.push_back({method, target, req.body()});
      if (auto it = answers_.find({method, target}); it != answers_.end()) answer = it->second;
      if (answer.hold) {
        stop_cv_.wait(lock, [&] { return stopping_.load(); });
        return;
      }
    }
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
