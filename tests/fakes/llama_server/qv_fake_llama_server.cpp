// A stand-in for llama.cpp's llama-server, started where the pack's server would be. It takes
// the server's command line and behaves as its environment says:
//   QV_FAKE_LLAMA_RECORD=FILE   writes its process id, its arguments, LLAMA_API_KEY and its working
//                               folder there
//   QV_FAKE_LLAMA_EXIT=N        exits at once with code N
//   QV_FAKE_LLAMA_UNHEALTHY=N   answers "/health" with 503 N times, then 200 ("never": always 503)
//   QV_FAKE_LLAMA_DEVICES=TEXT  what "--list-devices" prints (then it exits with 0)
//   QV_FAKE_LLAMA_DEVICES_EXIT=N   "--list-devices" exits with N after printing
//   QV_FAKE_LLAMA_DEVICES_HANG=1   "--list-devices" never ends
//   QV_FAKE_LLAMA_CHAT=FILE     the answers of "/v1/chat/completions", a JSON array used in order
//                               (the last one again once it runs out). Each answer: "status"
//                               (200), "content" (a string, or any JSON value as it is),
//                               "finish_reason" ("stop"), or "raw" (the body as it is);
//                               "delay_ms" before answering; "hold": never answers, waits for
//                               the client to go; "cut": half the body, then the connection
//                               closes; "stall_body": half the body, then waits for the client.
//                               An answer with "when" (a text) is a rule: it answers every
//                               request whose body holds that text, and is never used up
//   QV_FAKE_LLAMA_REQUESTS=DIR  writes each chat request's headers (N.headers, "name: value"
//                               lines) and body (N.body), N counting from 1
// It serves plain HTTP on --host/--port; every path but "/health" wants the bearer key of
// LLAMA_API_KEY (401 otherwise) and "/v1/models" answers {"key_ok":true}.
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

using nlohmann::json;

// Blocks until the client closes its side.
void wait_for_client_to_go(tcp::socket& socket) {
  char c;
  beast::error_code ec;
  while (!ec) socket.read_some(boost::asio::buffer(&c, 1), ec);
}

json load_chat_script() {
  const std::string file = env("QV_FAKE_LLAMA_CHAT");
  if (file.empty()) return json::array();
  std::ifstream in(file);
  return json::parse(in, nullptr, false);
}

std::string chat_body(const json& answer) {
  if (answer.contains("raw")) return answer["raw"].get<std::string>();
  json content = answer.value("content", json(""));
  json message = {{"role", "assistant"}, {"content", content}};
  json choice = {{"index", 0},
                 {"finish_reason", answer.value("finish_reason", std::string("stop"))},
                 {"message", message}};
  return json{{"choices", json::array({choice})}, {"object", "chat.completion"}}.dump();
}

void record_request(const http::request<http::string_body>& req, int n) {
  const std::string dir = env("QV_FAKE_LLAMA_REQUESTS");
  if (dir.empty()) return;
  std::ofstream headers(dir + "/" + std::to_string(n) + ".headers", std::ios::trunc);
  for (const auto& field : req) {
    headers << std::string(field.name_string()) << ": " << std::string(field.value()) << "\n";
  }
  std::ofstream body(dir + "/" + std::to_string(n) + ".body", std::ios::binary | std::ios::trunc);
  body << req.body();
}

// Answers one chat request by the script; false when the connection is already dealt with.
bool answer_chat(tcp::socket& socket, const json& script, const std::string& body,
                 std::size_t& sequence, http::response<http::string_body>& res) {
  json answer = json::object();
  json in_order = json::array();
  bool ruled = false;
  for (const auto& entry : script.is_array() ? script : json::array()) {
    if (!entry.contains("when")) {
      in_order.push_back(entry);
    } else if (!ruled && body.find(entry["when"].get<std::string>()) != std::string::npos) {
      answer = entry;
      ruled = true;
    }
  }
  if (!ruled && !in_order.empty()) {
    answer = in_order[std::min<std::size_t>(sequence++, in_order.size() - 1)];
  }
  if (answer.value("hold", false)) {
    wait_for_client_to_go(socket);
    return false;
  }
  if (auto ms = answer.value("delay_ms", 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  res.result(static_cast<http::status>(answer.value("status", 200)));
  const std::string reply = chat_body(answer);
  if (answer.value("cut", false) || answer.value("stall_body", false)) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" +
                       reply.substr(0, reply.size() / 2);
    beast::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(head), ec);
    if (answer.value("stall_body", false)) wait_for_client_to_go(socket);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return false;
  }
  res.body() = reply;
  return true;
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
    std::error_code ec;
    out << "cwd " << std::filesystem::current_path(ec).string() << "\n";
  }
  std::cerr << "fake llama-server starting\n";
  for (const auto& a : args) {
    if (a == "--list-devices") {
      std::cout << env("QV_FAKE_LLAMA_DEVICES") << std::flush;
      if (env("QV_FAKE_LLAMA_DEVICES_HANG") == "1") {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
      return std::atoi(env("QV_FAKE_LLAMA_DEVICES_EXIT").c_str());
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

  const json script = load_chat_script();
  int chats = 0;
  std::size_t sequence = 0;  // answers without "when" used so far
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address(host), port});
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) continue;
    http::request<http::string_body> req = parser.release();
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
    } else if (req.target() == "/v1/chat/completions") {
      ++chats;
      record_request(req, chats);
      if (!answer_chat(socket, script, req.body(), sequence, res)) continue;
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
