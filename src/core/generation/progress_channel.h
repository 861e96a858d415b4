// The progress channel of one generation job: a bounded queue of events from the job's provider
// (and set-up) to the job's single forwarder. Events arrive in the order they were sent; a
// sender waits while the queue is full, so a slow forwarder slows the provider and nothing is
// dropped. Safe to use from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "core/generation/generation_event.h"

namespace qv::core::generation {

inline constexpr std::size_t kProgressChannelCapacity = 64;

namespace detail {
struct ProgressState;
struct SenderLink;
}  // namespace detail

// The sending side. Copies share it; the channel closes once every copy is gone.
class ProgressSender {
 public:
  // Queues the event, waiting for room. False, without waiting any further, once the receiver
  // is gone. A cancelled wait throws operation_aborted and queues nothing.
  boost::asio::awaitable<bool> send(GenerationEvent event) const;

 private:
  friend std::pair<ProgressSender, class ProgressReceiver> make_progress_channel(std::size_t);
  explicit ProgressSender(std::shared_ptr<detail::SenderLink> link) : link_(std::move(link)) {}
  std::shared_ptr<detail::SenderLink> link_;
};

// The receiving side; one task receives at a time. Dropping it wakes every waiting sender with
// false and discards what was queued.
class ProgressReceiver {
 public:
  ProgressReceiver(ProgressReceiver&&) noexcept = default;
  ProgressReceiver& operator=(ProgressReceiver&& o) noexcept;
  ~ProgressReceiver();

  // The next event; nothing once every sender is gone and the queue is drained. A cancelled
  // wait throws operation_aborted and takes nothing.
  boost::asio::awaitable<std::optional<GenerationEvent>> receive();

 private:
  friend std::pair<ProgressSender, ProgressReceiver> make_progress_channel(std::size_t);
  explicit ProgressReceiver(std::shared_ptr<detail::ProgressState> s) : state_(std::move(s)) {}
  void leave();
  std::shared_ptr<detail::ProgressState> state_;
};

std::pair<ProgressSender, ProgressReceiver> make_progress_channel(
    std::size_t capacity = kProgressChannelCapacity);

}  // namespace qv::core::generation
