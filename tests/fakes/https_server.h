// A small HTTPS server on 127.0.0.1 for tests of HTTP clients: it answers GET requests from a
// table of canned responses (404 for anything else), one connection at a time, and records
// what it was asked. Its certificate is made by `make_self_signed_certificate`; clients trust it
// through that same file as an extra CA.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// A self-signed certificate for the address 127.0.0.1 (and the host names `dns_names`, which
// clients map onto the server with connect-to) and its private key, made with the `openssl`
// command; fails the test when that is impossible.
void make_self_signed_certificate(const std::filesystem::path& cert_file,
                                  const std::filesystem::path& key_file,
                                  const std::vector<std::string>& dns_names = {});

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  // Sent with chunked transfer encoding, so no Content-Length.
  bool chunked = false;
  // Extra headers, e.g. {"Location", "..."}.
  std::map<std::string, std::string> headers;
  // Never answers: the connection is held open until the server goes away.
  bool hold = false;
  // Streamed mode (any of the three set): the body goes out in pieces of `piece_bytes` (all at
  // once when 0), `piece_delay` apart, with its full Content-Length announced unless chunked.
  std::size_t piece_bytes = 0;
  std::chrono::milliseconds piece_delay{0};
  // After this many body bytes the connection is closed (a body broken off) ...
  std::optional<std::size_t> break_after;
  // ... or held open, sending nothing more, until the server goes away (a stalled peer).
  std::optional<std::size_t> stall_after;
};

// A request as the server received it.
struct FakeRequest {
  std::string method;
  std::string target;                // path and query, as sent
  std::string host;                  // the Host header
  std::optional<std::string> range;  // the Range header
  std::optional<std::string> authorization;
  std::optional<std::string> apikey;
  std::string body;
};

// The answer to a GET of a file of `content` that honours a "bytes=N-" Range with 206 and its
// Content-Range (or, with `ignore_range`, answers every request with the whole file and 200).
FakeResponse file_response(const std::string& content, const FakeRequest& request,
                           bool ignore_range = false);

class FakeHttpsServer {
 public:
  FakeHttpsServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);
  // Listening on `address`:`port` instead of a free port of 127.0.0.1.
  FakeHttpsServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
                  const std::string& address, unsigned short port);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  // Answers GET `target` (path and query, as sent) with `response` from now on.
  void set(const std::string& target, FakeResponse response);
  // Answers requests of `target` (any method) with what `handler` gives, always closing the
  // connection afterwards. Called on the server's thread, one request at a time.
  void handle(const std::string& target, std::function<FakeResponse(const FakeRequest&)> handler);
  // Request targets received so far, in order.
  std::vector<std::string> requests() const;
  // The same with method, headers and body.
  std::vector<FakeRequest> request_log() const;
  // TCP connections accepted so far.
  int connections() const;

 private:
  struct Impl;

  mutable std::mutex mu_;
  // Shared, so that serving a large body never copies it.
  std::map<std::string, std::shared_ptr<const FakeResponse>> responses_;
  std::map<std::string, std::function<FakeResponse(const FakeRequest&)>> handlers_;
  std::vector<FakeRequest> requests_;
  // Last: it stops serving before the tables above go.
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
