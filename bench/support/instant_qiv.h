// "qiv-proxy" in process for the classification benchmarks: judges at once (keeping the first
// label for every picture, or for every other one), and finds nothing new after a set delay.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "net/cloud_access.h"

namespace qv::bench {

// Answers classification requests in process, with no network traffic. A request whose action is
// "discover" waits out the configured delay, if there is one, and then reports "undetermined"; a
// request with another action gets a ready-made choice at once. The session always claims to be
// logged in, and the URL sits under the reserved .invalid domain, which never resolves.
class InstantQiv final : public net::CloudAccess {
 public:
  InstantQiv(std::chrono::milliseconds discovery = {}, bool every_other = false)
      : discovery_(discovery), every_other_(every_other) {}

  std::optional<std::string> cloud_function_url(std::string_view name) const override {
    return "https://cloud.invalid/functions/v1/" + std::string(name);
  }
  net::CloudSession current_session() const override { return {.logged_in = true}; }
  boost::asio::awaitable<Result<net::CloudResponse>> send_authorized_request(
      net::CloudRequest request, std::string) override {
    namespace asio = boost::asio;
    using nlohmann::json;
    const json body = json::parse(request.body);
    if (body["action"] == "discover") {
      if (discovery_.count() > 0) {
        // The timer runs on the coroutine's own executor, so the wait suspends this request and
        // leaves the thread free for others.
        asio::steady_timer timer(co_await asio::this_coro::executor, discovery_);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return net::CloudResponse{200, R"({"status":"undetermined"})", {}};
    }
    // Without every_other_ the counter stays untouched. With it, counts 1, 3, 5 keep label_0 and
    // 2, 4, 6 answer no_match; the atomic gives overlapping requests distinct counts.
    const bool keep = !every_other_ || ++judges_ % 2 == 1;
    json answer = {
        {"type", "choice"},
        {"confidence", 0.9},
        {"probabilities", {{"label_0", keep ? 0.9 : 0.1}, {"no_match", keep ? 0.1 : 0.9}}},
        {"choice", keep ? "label_0" : "no_match"}};
    json reply = {{"answers", {{"labels", answer}}}, {"classification_id", "c"}};
    co_return net::CloudResponse{200, reply.dump(), {}};
  }

 private:
  std::chrono::milliseconds discovery_;
  bool every_other_;
  std::atomic<int> judges_{0};
};

}  // namespace qv::bench
