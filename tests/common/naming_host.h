// Automatic naming's view of the program, for tests and benchmarks: settings set by the test, the
// events recorded, and a model that answers what the test scripted, at once, after a delay, or
// only when the test releases it, with bounded waits for what a test expects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/records/auto_name.h"

namespace qv::test {

class NamingHost : public core::records::NamingHost {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  // When a call gets its answer.
  enum class Pace {
    kAtOnce,
    kAfterDelay,        // `delay` later, on a timer
    kWhenReleased,      // when `release` lets it go, in the order the calls started
    kWhenReleasedDeaf,  // the same, but blind to cancellation
  };
  using Answer =
      std::function<Result<core::records::NamingAnswer>(const core::records::NamingRequest&)>;

  NamingHost();

  void set_settings(core::records::NamingSettings s);
  // What the model answers (default: a reply naming the picture "默认名字" with a description).
  void set_answer(Answer answer);
  // A reply text from provider "codex", session "thread-1".
  void answer_text(std::string text);
  void set_pace(Pace pace, std::chrono::milliseconds delay = {});
  // Lets the `n` oldest held calls answer.
  void release(std::size_t n = 1);

  core::records::NamingSettings settings() override;
  void emit_event(std::string_view name, const nlohmann::json& payload) override;
  boost::asio::awaitable<Result<core::records::NamingAnswer>> ask(
      core::records::NamingRequest request) override;

  std::vector<core::records::NamingRequest> requests() const;
  std::vector<Event> events() const;
  // The payloads of "codex://auto-active", in order.
  std::vector<unsigned> active_counts() const;
  std::size_t count(std::string_view event) const;
  std::size_t cancelled() const;

  // Bounded waits (60 s): true when it happened.
  bool wait_for_calls(std::size_t n);
  bool wait_for_cancelled(std::size_t n);
  bool wait_for_events(std::string_view event, std::size_t n);

 private:
  struct Held;
  std::size_t count_locked(std::string_view event) const;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  core::records::NamingSettings settings_;
  Answer answer_;
  Pace pace_ = Pace::kAtOnce;
  std::chrono::milliseconds delay_{};
  std::vector<core::records::NamingRequest> requests_;
  std::vector<Event> events_;
  // Owned by the waiting calls: a call dropped with its runtime takes its channel with it.
  std::deque<std::weak_ptr<Held>> held_;
  std::size_t releases_owed_ = 0;
  std::size_t cancelled_ = 0;
};

}  // namespace qv::test
