// A stand-in for llama.cpp's llama-server, started where the pack's server would be. It takes
// the server's command line and behaves as its environment says:
//   QV_FAKE_LLAMA_RECORD=FILE   writes its process id, its arguments and LLAMA_API_KEY there
//   QV_FAKE_LLAMA_EXIT=N        exits at once with code N
//   QV_FAKE_LLAMA_UNHEALTHY=N   answers "/health" with 503 N times, then 200 ("never": always 503)
//   QV_FAKE_LLAMA_DEVICES=TEXT  what "--list-devices" prints (then it exits with 0)
// It serves plain HTTP on --host/--port; every path but "/health" wants the bearer key of
// LLAMA_API_KEY (401 otherwise) and "/v1/models" answers {"key_ok":true}.
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string key = env("LLAMA_API_KEY");
  if (auto record = env("QV_FAKE_LLAMA_RECORD"); !record.empty()) {
    std::ofstream out(record, std::ios::trunc);
    out << "pid " << ::getpid() << "\n";
    for (const auto& a : args) out << "arg " << a << "\n";
    out << "key " << key << "\n";
  }
  std::cerr << "fake llama-server starting\n";
  for (const auto& a : args) {
    if (a == "--list-devices") {
      std::cout << env("QV_FAKE_LLAMA_DEVICES") << std::flush;
      return 0;
    }
  }
  if (auto code = env("QV_FAKE_LLAMA_EXIT"); !code.empty()) return std::atoi(code.c_str());

  std::string host = "127.0.0.1";
  unsigned short port = 0;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--host") host = args[i + 1];
    if (args[i] == "--port") port = static_cast<unsigned short>(std::stoi(args[i + 1]));
  }
  const std::string unhealthy = env("QV_FAKE_LLAMA_UNHEALTHY");
  long refusals_left = unhealthy == "never" ? -1 : std::atol(unhealthy.c_str());

  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address(host), port});
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) continue;
    http::response<http::string_body> res;
    res.version(req.version());
    res.set(http::field::content_type, "application/json");
    if (req.target() == "/health") {
      if (refusals_left != 0) {
        if (refusals_left > 0) --refusals_left;
        res.result(http::status::service_unavailable);
        res.body() = R"({"error":{"message":"Loading model"}})";
      } else {
        res.result(http::status::ok);
        res.body() = R"({"status":"ok"})";
      }
    } else if (std::string(req[http::field::authorization]) != "Bearer " + key || key.empty()) {
      res.result(http::status::unauthorized);
      res.body() = R"({"error":{"message":"Invalid API Key"}})";
    } else {
      res.result(http::status::ok);
      res.body() = R"({"key_ok":true})";
    }
    res.keep_alive(false);
    res.prepare_payload();
    http::write(socket, res, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
}
