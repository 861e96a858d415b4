/*
 * Plays the host that naming code asks for names, with the answer, pace and settings chosen by the
 * test. ask() records the request, copies the current pace and answer, waits as the pace demands
 * and then answers, while release() lets held calls go, oldest first. One mutex guards the shared
 * state, and the condition variable reports new calls, events and cancellations to the waiting
 * methods.
 */
#include "common/naming_host.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qv::test {

namespace asio = boost::asio;
using core::records::NamingAnswer;
using core::records::NamingRequest;

// One parked ask(). The channel has room for one message, so a release that arrives before the
// receive has begun is kept for it. It is the concurrent kind because the test may release from
// another thread.
struct NamingHost::Held {
  explicit Held(const asio::any_io_executor& ex) : go(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> go;
};

// Installs an answer at once, so ask() has one to call even if the test sets none.
NamingHost::NamingHost() { answer_text("默认名字\n一张测试图片。"); }

void NamingHost::set_settings(core::records::NamingSettings s) {
  std::lock_guard lock(mu_);
  settings_ = std::move(s);
}

void NamingHost::set_answer(Answer answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

void NamingHost::answer_text(std::string text) {
  set_answer([text = std::move(text)](const NamingRequest&) -> Result<NamingAnswer> {
    return NamingAnswer{.text = text, .session_id = "thread-1", .provider_name = "codex"};
  });
}

// Applies to calls that begin afterwards; a call already waiting keeps the pace it copied.
void NamingHost::set_pace(Pace pace, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  pace_ = pace;
  delay_ = delay;
}

void NamingHost::release(std::size_t n) {
  std::lock_guard lock(mu_);
  while (n > 0 && !held_.empty()) {
    // An entry whose ask() has ended no longer locks and is dropped without counting. What remains
    // of `n` is owed to later calls: with three entries, one of them ended, release(5) frees two
    // and owes three.
    if (auto h = held_.front().lock()) {
      h->go.try_send(boost::system::error_code{});
      --n;
    }
    held_.pop_front();
  }
  releases_owed_ += n;
}

core::records::NamingSettings NamingHost::settings() {
  std::lock_guard lock(mu_);
  return settings_;
}

void NamingHost::emit_event(std::string_view name, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(name), payload});
  cv_.notify_all();
}

asio::awaitable<Result<NamingAnswer>> NamingHost::ask(NamingRequest request) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Held> held;
  Pace pace;
  std::chrono::milliseconds delay;
  Answer answer;
  {
    std::lock_guard lock(mu_);
    // Recording and parking share one lock, so once wait_for_calls() has seen a call, release()
    // can reach it.
    requests_.push_back(request);
    pace = pace_;
    delay = delay_;
    answer = answer_;
    const bool holds = pace == Pace::kWhenReleased || pace == Pace::kWhenReleasedDeaf;
    if (holds && releases_owed_ > 0) {
      // A release given in advance is spent here; `held` stays null and the call does not wait
      // below.
      --releases_owed_;
    } else if (holds) {
      held = std::make_shared<Held>(ex);
      held_.push_back(held);
    }
    cv_.notify_all();
  }
  try {
    if (pace == Pace::kAfterDelay) {
      asio::steady_timer timer(ex, delay);
      co_await timer.async_wait(asio::use_awaitable);
    } else if (held && pace == Pace::kWhenReleasedDeaf) {
      // The empty slot cuts this receive off from the coroutine's cancellation, so only a release
      // ends the wait.
      co_await held->go.async_receive(
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    } else if (held) {
      co_await held->go.async_receive(asio::use_awaitable);
    }
  } catch (const boost::system::system_error&) {
    // A cancelled wait arrives as this exception; it is counted for wait_for_cancelled() and
    // passed on, and no answer is made.
    std::lock_guard lock(mu_);
    ++cancelled_;
    cv_.notify_all();
    throw;
  }
  // Runs without the lock, so the answer function may use this host. It is the one set when the
  // call began, even if set_answer() has run since.
  co_return answer(request);
}

std::vector<NamingRequest> NamingHost::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<NamingHost::Event> NamingHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<unsigned> NamingHost::active_counts() const {
  std::lock_guard lock(mu_);
  std::vector<unsigned> out;
  for (const auto& e : events_) {
    if (e.name == "codex://auto-active") out.push_back(e.payload.get<unsigned>());
  }
  return out;
}

// The caller must hold mu_. wait_for_events() needs this form because its predicate runs with the
// lock taken.
std::size_t NamingHost::count_locked(std::string_view event) const {
  return std::ranges::count_if(events_, [&](const Event& e) { return e.name == event; });
}

std::size_t NamingHost::count(std::string_view event) const {
  std::lock_guard lock(mu_);
  return count_locked(event);
}

std::size_t NamingHost::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool NamingHost::wait_for_calls(std::size_t n) {
  std::unique_lock lock(mu_);
  // `n` is a total since the host was made, not a number of new calls: after two calls, waiting
  // for 2 returns at once.
  return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return requests_.size() >= n; });
}

bool NamingHost::wait_for_events(std::string_view event, std::size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return count_locked(event) >= n; });
}

bool NamingHost::wait_for_cancelled(std::size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return cancelled_ >= n; });
}

}  // namespace qv::test
