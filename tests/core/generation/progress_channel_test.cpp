#include "core/generation/progress_channel.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "common/generation_host.h"
#include "support/runtime.h"

namespace qv::core::generation {
namespace {

namespace asio = boost::asio;
using test::run_task;

GenerationEvent delta(int i) { return GenerationEvent{GenerationEvent::Delta{std::to_string(i)}}; }

GenerationEvent submit(std::string id) {
  return GenerationEvent{GenerationEvent::Submit{std::move(id)}};
}

int number(const GenerationEvent& e) {
  return std::stoi(std::get<GenerationEvent::Delta>(e.value).text);
}

class ProgressChannel : public ::testing::Test {
 protected:
  ~ProgressChannel() override { rt.shutdown(); }
  Runtime rt{4, 2};
};

// A burst through a consumer that dawdles: every event arrives once, in order, and the producer
// is never more than the channel's room ahead of the consumer.
TEST_F(ProgressChannel, ABurstThroughASlowConsumerKeepsEveryEventInOrderAndHoldsTheSenderBack) {
  constexpr int kEvents = 1000;
  auto [tx, rx] = make_progress_channel();
  std::atomic<int> sent{0};
  rt.spawn([tx = std::move(tx), &sent]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < kEvents; ++i) {
      const bool ok = co_await tx.send(delta(i));
      EXPECT_TRUE(ok);
      ++sent;
    }
  });
  auto received =
      run_task(rt, [&, rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        int most_ahead = 0;
        for (;;) {
          auto e = co_await rx.receive();
          if (!e) break;
          got.push_back(number(*e));
          most_ahead = std::max(most_ahead, sent.load() - static_cast<int>(got.size()));
          auto ex = co_await asio::this_coro::executor;
          for (int k = 0; k < 20; ++k) co_await asio::post(ex, asio::use_awaitable);
        }
        EXPECT_LE(most_ahead, static_cast<int>(kProgressChannelCapacity) + 1);
        co_return got;
      }());
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(received[i], i);
}

// Several senders on several threads: each sender's events keep their order, none is lost, and
// the channel closes only when the last copy of the sender is gone.
TEST_F(ProgressChannel, ConcurrentSendersKeepTheirOwnOrderAndTheChannelClosesAfterTheLast) {
  constexpr int kSenders = 4, kEach = 500;
  auto [tx, rx] = make_progress_channel(8);
  for (int s = 0; s < kSenders; ++s) {
    rt.spawn([copy = tx, s]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) co_await copy.send(delta(s * 100000 + i));
    });
  }
  { auto drop = std::move(tx); }
  auto received = run_task(rt, [rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto e = co_await rx.receive();
      if (!e) break;
      got.push_back(number(*e));
    }
    co_return got;
  }());
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kSenders * kEach));
  std::vector<int> next(kSenders, 0);
  for (int v : received) {
    const int s = v / 100000;
    EXPECT_EQ(v % 100000, next[s]++) << "sender " << s;
  }
}

TEST_F(ProgressChannel, EventsQueuedBeforeTheLastSenderWentAreStillDelivered) {
  auto [tx, rx] = make_progress_channel();
  run_task(rt, [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    co_await tx.send(delta(1));
    co_await tx.send(submit("S"));
  }());
  auto kinds =
      run_task(rt, [rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<std::size_t>> {
        std::vector<std::size_t> got;
        for (;;) {
          auto e = co_await rx.receive();
          if (!e) break;
          got.push_back(e->value.index());
        }
        co_return got;
      }());
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1}));
}

// A forwarder that went away must not leave the provider stuck on a full channel.
TEST_F(ProgressChannel, DroppingTheReceiverReleasesABlockedSenderAndRefusesLaterSends) {
  auto [tx, rx] = make_progress_channel(2);
  std::promise<void> blocked;
  auto outcome = std::async(std::launch::async, [&, tx = tx] {
    return run_task(rt, [&, tx]() -> asio::awaitable<std::vector<bool>> {
      std::vector<bool> oks;
      bool ok1 = co_await tx.send(delta(1));
      oks.push_back(ok1);
      bool ok2 = co_await tx.send(delta(2));
      oks.push_back(ok2);
      blocked.set_value();
      bool ok3 = co_await tx.send(delta(3));  // full: waits for the receiver
      oks.push_back(ok3);
      bool ok4 = co_await tx.send(delta(4));
      oks.push_back(ok4);
      co_return oks;
    }());
  });
  blocked.get_future().wait();
  { auto drop = std::move(rx); }
  EXPECT_EQ(outcome.get(), (std::vector<bool>{true, true, false, false}));
}

// A provider run dropped while it waits for room queues nothing: the forwarder never sees a
// half-sent event, and the channel goes on working for the others.
TEST_F(ProgressChannel, ACancelledSendQueuesNothing) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = make_progress_channel(1);
  auto got = run_task(
      rt, [tx = std::move(tx), rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
        co_await tx.send(delta(1));
        // The channel is full and nobody receives yet: the send can only lose the race.
        asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        auto raced = co_await (tx.send(delta(2)) || soon.async_wait(asio::use_awaitable));
        EXPECT_EQ(raced.index(), 1u);
        std::vector<int> out;
        auto first = co_await rx.receive();
        out.push_back(number(*first));
        co_await tx.send(delta(3));
        { auto drop = std::move(tx); }
        for (;;) {
          auto e = co_await rx.receive();
          if (!e) break;
          out.push_back(number(*e));
        }
        co_return out;
      }());
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace qv::core::generation
