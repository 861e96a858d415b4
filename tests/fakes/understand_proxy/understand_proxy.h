// A loopback stand-in for the cloud function "understand-proxy" (create/get over HTTP POST on
// 127.0.0.1), answering each request with the next step of a script the test gives, and
// recording what it was sent; plus a `net::CloudAccess` that reaches it over plain HTTP with a
// session the test sets.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/cloud_access.h"

namespace qv::test {

struct ProxyStep {
  enum class Kind {
    kReply,          // answer with `status` and `body`
    kDrop,           // close the connection without answering: a transport failure
    kRefuseSession,  // the account's session is refused, as when its refresh fails
  };
  Kind kind = Kind::kReply;
  int status = 200;
  std::string body;

  // A 200 reply of the JSON object `reply`.
  static ProxyStep json(const nlohmann::json& reply);
  static ProxyStep raw(int status, std::string body);
  static ProxyStep drop();
  static ProxyStep refuse_session();
};

struct ProxyRequest {
  std::string target;
  std::string authorization;
  std::string body;
  nlohmann::json json;  // null when the body was not JSON
};

class FakeUnderstandProxy {
 public:
  FakeUnderstandProxy();
  ~FakeUnderstandProxy();
  FakeUnderstandProxy(const FakeUnderstandProxy&) = delete;
  FakeUnderstandProxy& operator=(const FakeUnderstandProxy&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Appends steps; each request takes the next one. Past the end: 500 "script exhausted".
  void script(std::vector<ProxyStep> steps);
  std::vector<ProxyRequest> requests() const;

 private:
  void serve();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  std::deque<ProxyStep> steps_;
  std::vector<ProxyRequest> requests_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The account as the understanding code sees it, sending to a FakeUnderstandProxy.
class FakeCloudAccess : public net::CloudAccess {
 public:
  // `base_url` empty: a build without cloud configuration (no function addresses).
  explicit FakeCloudAccess(std::string base_url, bool logged_in = true);

  void set_logged_in(bool logged_in);
  // Requests handed to the door, signed in or not.
  int sends() const { return sends_.load(); }

  std::optional<std::string> cloud_function_url(std::string_view name) const override;
  boost::asio::awaitable<Result<net::CloudResponse>> send_authorized_request(
      net::CloudRequest request, std::string label) override;
  net::CloudSession current_session() const override;

  static constexpr char kSignInText[] = "请先登录 Quorvelle 账号";
  static constexpr char kToken[] = "fake-access-token";

 private:
  std::string base_url_;
  std::atomic<bool> logged_in_;
  std::atomic<int> sends_{0};
};

}  // namespace qv::test
