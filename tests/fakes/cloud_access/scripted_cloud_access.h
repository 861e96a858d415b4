// An in-process stand-in for the signed cloud door: each request is answered by the next
// scripted answer (or by a responder), and every request is recorded with its label.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/cloud_access.h"

namespace qv::test {

class ScriptedCloudAccess final : public net::CloudAccess {
 public:
  struct Sent {
    net::CloudRequest request;
    std::string label;
  };
  using Answer = Result<net::CloudResponse>;

  // The function address handed out for every name; none makes the build "unconfigured".
  std::optional<std::string> function_url = "https://cloud.test/functions/v1/generate-proxy";

  // Queues an answer; answers are used in order.
  void push(Answer answer);
  void push(long status, std::string body) { push(net::CloudResponse{status, std::move(body)}); }
  // Queues an answer that never comes: the request waits until its task is cancelled.
  void push_hold();
  // Waits (bounded) until `n` requests are being held; false on time-out.
  bool wait_held(int n) const;
  // Answers when the queue is empty; without one an empty queue fails the request (and the
  // test, through the recorded "unscripted" count).
  void set_responder(std::function<Answer(const net::CloudRequest&)> responder);

  std::vector<Sent> sent() const;
  // The recorded bodies' "action" members ("" for a submission).
  std::vector<std::string> actions() const;
  int unscripted() const;

  std::optional<std::string> cloud_function_url(std::string_view) const override {
    return function_url;
  }
  boost::asio::awaitable<Answer> send_authorized_request(net::CloudRequest request,
                                                         std::string label) override;
  net::CloudSession current_session() const override { return {.logged_in = true}; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::optional<Answer>> answers_;  // none: hold
  int held_ = 0;
  std::function<Answer(const net::CloudRequest&)> responder_;
  std::vector<Sent> sent_;
  int unscripted_ = 0;
};

}  // namespace qv::test
