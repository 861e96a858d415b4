// A real library, a runtime and hand-driven stand-ins for what the explorer analysis meets
// outside itself: a clock whose timers fire only when the test moves it, the source view
// (present or not, its address, fetches that answer, fail or wait for the test), the drag
// previews and progress events recorded, and a "qiv-proxy" door that answers at once or holds
// the judge in flight.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/test_library.h"
#include "core/local_classification/explorer/explorer_analysis.h"
#include "support/runtime.h"

namespace qv::core::local_classification::explorer::testing {

// Waits (up to 30 s) until `pred` holds; false when it never did.
bool eventually(const std::function<bool()>& pred);

// Timers that fire only when the test advances the clock. A wait shorter than nothing left
// returns at once; a cancelled wait leaves at once.
class ManualClock final : public LoopPause {
 public:
  boost::asio::awaitable<void> wait(std::chrono::milliseconds duration) override;
  // Moves the clock and fires every timer due by then.
  void advance(std::chrono::milliseconds by);
  // Timers of this length now parked.
  std::size_t parked(std::chrono::milliseconds duration) const;
  // Waits (up to 30 s) until at least `n` timers of `duration` are parked.
  bool wait_parked(std::chrono::milliseconds duration, std::size_t n = 1) const;
  // Forgets the timers of frames that never resumed: their executors die with the runtime.
  void clear();

 private:
  struct Entry;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::chrono::milliseconds now_{0};
  std::vector<std::shared_ptr<Entry>> entries_;
};

// A one-way gate a fake can wait at; cancellable.
class Gate {
 public:
  Gate();
  boost::asio::awaitable<void> wait();
  void open();
  // Waits (up to 30 s) until at least `n` waiters have arrived.
  bool wait_arrived(int n = 1) const;

 private:
  OnceChannel<bool>::Sender tx_;
  std::shared_ptr<OnceChannel<bool>::Receiver> rx_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int arrived_ = 0;
};

// A gate the test sets and clears while the fakes read it from their tasks.
class GateSlot {
 public:
  GateSlot& operator=(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mu_);
    gate_ = std::move(gate);
    return *this;
  }
  void reset() { *this = nullptr; }
  operator std::shared_ptr<Gate>() const {
    std::lock_guard lock(mu_);
    return gate_;
  }
  explicit operator bool() const { return static_cast<std::shared_ptr<Gate>>(*this) != nullptr; }
  Gate* operator->() const { return static_cast<std::shared_ptr<Gate>>(*this).get(); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Gate> gate_;
};

// The source view: present or not; its address or a failure to read it; what fetches give.
class FakeViews final : public SourceViews {
 public:
  struct View final : SourceView {
    std::expected<std::string, std::string> current_url() override;
    boost::asio::awaitable<std::expected<std::string, std::string>> fetch_image(
        std::string image_url) override;
    std::mutex mu;
    std::expected<std::string, std::string> url = std::string("https://example.com/gallery");
    std::expected<std::string, std::string> bytes;  // what every fetch gives
    GateSlot hold;                                  // fetches wait here when set
    std::vector<std::string> fetched;
  };
  std::shared_ptr<SourceView> find_source_view() override { return open ? view : nullptr; }
  std::atomic<bool> open{true};
  std::shared_ptr<View> view = std::make_shared<View>();
};

// The door to "qiv-proxy": always a signed-in user; each judge answers the next of `answers`
// (the last one again when they run out), after `hold` opens when one is set.
class FakeQivDoor final : public net::CloudAccess {
 public:
  std::optional<std::string> cloud_function_url(std::string_view name) const override;
  boost::asio::awaitable<Result<net::CloudResponse>> send_authorized_request(
      net::CloudRequest request, std::string label) override;
  net::CloudSession current_session() const override;
  std::atomic<bool> signed_in{true};
  GateSlot hold;
  std::atomic<int> judged{0};
};

// A judge answer keeping the first label at 0.9.
std::string one_label_answer();

// Every event with its payload, in order.
class Recorder final : public ClassifierEvents, public DragPreviewSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void emit_to_main(std::string_view event, const nlohmann::ordered_json& payload) override;
  std::vector<Event> previews() const;
  // The "local-classification://progress" payloads, parsed, in order.
  std::vector<nlohmann::ordered_json> progress() const;
  std::size_t progress_count() const;
  // Progress payloads with `busy` true: the analyses' own starts.
  std::size_t busy_count() const;
  bool wait_previews(std::size_t n) const;
  // Waits (up to 30 s) until `n` progress payloads have arrived.
  bool wait_progress(std::size_t n) const;
  bool fail = false;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> previews_;
  std::vector<nlohmann::ordered_json> progress_;
};

// A small JPEG picture (`w` x `h`, flat colour).
std::string jpeg_bytes(int w = 64, int h = 48);

class ExplorerTest : public ::testing::Test {
 protected:
  ExplorerTest();
  ~ExplorerTest() override;

  std::expected<void, std::string> start(const std::string& drag = "d1",
                                         const std::string& image = "https://example.com/a.jpg",
                                         const std::string& page = "https://example.com/gallery");
  // Takes the current analysis out, as the finish command does.
  std::optional<CurrentExplorerAnalysis> take();
  bool has_current();
  std::optional<std::string> current_drag();
  // Waits until every task has ended and the permit is free, moving the clock as it goes.
  bool settle();
  void set_auto(bool on);

  test::TestLibrary lib;
  std::shared_ptr<LocalClassifier> classifier;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<FakeViews> views = std::make_shared<FakeViews>();
  std::shared_ptr<FakeQivDoor> door = std::make_shared<FakeQivDoor>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<std::atomic<bool>> qiv_on = std::make_shared<std::atomic<bool>>(true);
  Runtime runtime{2, 2};
  std::shared_ptr<ExplorerAnalysis> state;
};

}  // namespace qv::core::local_classification::explorer::testing
