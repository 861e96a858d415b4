/*
 * Stands in for the cloud sender: it records each request and answers from a queue, then from a
 * responder function, and otherwise with an error that is counted. A queue entry without a value
 * means the request hangs until its task is cancelled. A mutex guards the shared state, and a
 * condition variable tells waiting tests that a request has reached such a hold.
 */
#include "fakes/cloud_access/scripted_cloud_access.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace qv::test {

void ScriptedCloudAccess::push(Answer answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

void ScriptedCloudAccess::push_hold() {
  std::lock_guard lock(mu_);
  answers_.push_back(std::nullopt);
}

// held_ only ever grows, so n counts all holds reached so far, cancelled ones included. Returns
// false after 60 seconds.
bool ScriptedCloudAccess::wait_held(int n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_ >= n; });
}

void ScriptedCloudAccess::set_responder(std::function<Answer(const net::CloudRequest&)> r) {
  std::lock_guard lock(mu_);
  responder_ = std::move(r);
}

std::vector<ScriptedCloudAccess::Sent> ScriptedCloudAccess::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

// Gives one entry per sent request, in order; a body that is not a JSON object or has no "action"
// yields "".
std::vector<std::string> ScriptedCloudAccess::actions() const {
  std::vector<std::string> out;
  for (const auto& s : sent()) {
    auto body = nlohmann::json::parse(s.request.body, nullptr, false);
    out.push_back(body.is_object() && body.contains("action") ? body["action"].get<std::string>()
                                                              : "");
  }
  return out;
}

int ScriptedCloudAccess::unscripted() const {
  std::lock_guard lock(mu_);
  return unscripted_;
}

boost::asio::awaitable<ScriptedCloudAccess::Answer> ScriptedCloudAccess::send_authorized_request(
    net::CloudRequest request, std::string label) {
  std::function<Answer(const net::CloudRequest&)> responder;
  std::optional<Answer> answer;
  bool hold = false;
  {
    std::lock_guard lock(mu_);
    sent_.push_back({request, label});
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
      // An empty optional taken from the queue is the mark left by push_hold.
      hold = !answer;
      if (hold) ++held_;
    } else if (responder_) {
      // Copied so that it runs after the lock is released and may itself call methods such as
      // sent().
      responder = responder_;
    } else {
      ++unscripted_;
    }
  }
  if (hold) {
    cv_.notify_all();
    // Ends only through the task's cancellation, which throws out of the wait.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(24 * 365));
    co_await never.async_wait(boost::asio::use_awaitable);
  }
  if (answer) co_return std::move(*answer);
  if (responder) co_return responder(request);
  co_return std::unexpected(AppError::other("unscripted request"));
}

}  // namespace qv::test
