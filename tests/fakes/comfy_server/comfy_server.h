// A fake local ComfyUI for tests: plain HTTP on 127.0.0.1 (port 0 unless told), answering each
// (method, path) from a script set by the test and 404 JSON for anything else. It records every
// request, so tests can count what reached "ComfyUI".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

// A node catalogue ("/object_info") offering every node class and model file the built-in
// workflow needs, among other entries.
nlohmann::json h3_catalogue();

struct ComfyAnswer {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  // Sent as is instead of a formed reply (a broken peer), then the connection is closed.
  std::optional<std::string> raw;
  // Never answers: the connection stays open until the server goes away.
  bool hold = false;
  // Run after the request was recorded and before the answer goes out: a peer whose state
  // moves on (a cancel that empties the queue).
  std::function<void()> then;
};

struct ComfyRequestSeen {
  std::string method;
  std::string target;
  std::string body;
  // Header lines "Name: value", names as sent, in arrival order.
  std::vector<std::string> headers;
};

class FakeComfyServer {
 public:
  // On 127.0.0.1 at `port` (0: a free one).
  explicit FakeComfyServer(unsigned short port = 0);
  ~FakeComfyServer();
  FakeComfyServer(const FakeComfyServer&) = delete;
  FakeComfyServer& operator=(const FakeComfyServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string endpoint() const;
  unsigned short port() const { return port_; }
  // Answers `method` `target` (path and query as sent) with `answer` from now on.
  void set(const std::string& method, const std::string& target, ComfyAnswer answer);
  std::vector<ComfyRequestSeen> requests() const;
  // How many requests of this method and target arrived.
  int count(const std::string& method, const std::string& target) const;

  // WebSocket ("/ws?clientId=..."): upgrades accepted so far, and the client ids of the open ones.
  int socket_upgrades() const;
  std::vector<std::string> open_socket_clients() const;
  // Sends to every open socket: a text or binary message, or a close.
  void socket_send_text(const std::string& text);
  void socket_send_binary(const std::string& bytes);
  void socket_close_all();
  // Waits (bounded) until `n` sockets are open; false on time-out.
  bool wait_open_sockets(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  struct Impl;
  struct Socket;
  void push(int kind, const std::string& payload);

  unsigned short port_ = 0;
  mutable std::mutex mu_;
  // Signalled when a socket opens or closes.
  std::condition_variable sockets_cv_;
  std::map<std::pair<std::string, std::string>, ComfyAnswer> answers_;
  std::vector<ComfyRequestSeen> requests_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  int upgrades_ = 0;
  // Last: it stops serving before the tables above go.
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
