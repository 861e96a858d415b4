/*
 * Lets a test hold and release each wait of an explorer analysis by hand. The analysis tasks run
 * on the fixture's runtime and park at a manual timer or a gate; the test thread moves the clock
 * or opens the gate to let them go on. Mutexes guard the state both sides touch, and condition
 * variables tell the test that a task has arrived or an event was recorded. The fixture hands
 * these objects to the analysis at construction and, at the end, drains its tasks before stopping
 * the runtime.
 */
#include "explorer_fixture.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <thread>

#include "core/events.h"
#include "core/labels/labels.h"
#include "media/image.h"
#include "media/picture_ops.h"
#include "support/json_write.h"

namespace qv::core::local_classification::explorer::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls on the calling thread, and `pred` runs at least once. It may have side effects: settle()
// and the fixture's destructor advance the clock from inside it.
bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- ManualClock ------------------------------------------------------------------------------

struct ManualClock::Entry {
  // Absolute time on the manual clock: `now_` at the start of the wait plus the duration.
  std::chrono::milliseconds due;
  // Kept as requested, because parked() and wait_parked() find timers by their full length, not by
  // the time left.
  std::chrono::milliseconds duration;
  asio::any_io_executor ex;
  // Owned by the waiting frame: a frame destroyed with its runtime takes its timer along.
  std::weak_ptr<asio::steady_timer> timer;
  // Tells a timer fired by advance() from a wait cancelled from outside, since both end async_wait
  // with an error.
  bool fired = false;
};

// The timer never expires by itself, so the wait ends only by cancellation, and `fired` decides
// whether that is a normal return or an error. A 100 ms wait begun at 50 is due at 150;
// advance(100) brings the clock to 150 and fires it.
asio::awaitable<void> ManualClock::wait(std::chrono::milliseconds duration) {
  auto ex = co_await asio::this_coro::executor;
  auto entry = std::make_shared<Entry>();
  entry->duration = duration;
  entry->ex = ex;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  entry->timer = timer;
  {
    // Reading `now_` and storing the entry under one lock keeps advance() from slipping in between
    // and missing this timer.
    std::lock_guard lock(mu_);
    entry->due = now_ + duration;
    entries_.push_back(entry);
  }
  cv_.notify_all();
  bool fired = false;
  try {
    co_await timer->async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    std::lock_guard lock(mu_);
    fired = entry->fired;
    // Matters for a wait cancelled from outside; advance() has already removed an entry it fired.
    std::erase(entries_, entry);
    if (!fired) throw;
  }
}

void ManualClock::advance(std::chrono::milliseconds by) {
  // Due entries are collected under the lock, and their cancels are posted after it is released.
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lock(mu_);
    now_ += by;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if ((*it)->due <= now_) {
        (*it)->fired = true;
        due.push_back(*it);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : due) {
    // A frame already destroyed leaves an expired pointer and is skipped. The cancel runs on the
    // waiter's own executor because a timer must not be touched from two threads at once; the
    // captured pointer keeps it alive until then.
    if (auto t = e->timer.lock()) asio::post(e->ex, [t] { t->cancel(); });
  }
}

std::size_t ManualClock::parked(std::chrono::milliseconds duration) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += e->duration == duration ? 1 : 0;
  return n;
}

bool ManualClock::wait_parked(std::chrono::milliseconds duration, std::size_t n) const {
  std::unique_lock lock(mu_);
  // Counts here instead of calling parked(), which would lock the already held `mu_` again.
  return cv_.wait_for(lock, 30s, [&] {
    std::size_t k = 0;
    for (const auto& e : entries_) k += e->duration == duration ? 1 : 0;
    return k >= n;
  });
}

void ManualClock::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

// ---- Gate -------------------------------------------------------------------------------------

Gate::Gate() {
  auto [tx, rx] = OnceChannel<bool>::make();
  tx_ = std::move(tx);
  rx_ = std::make_shared<OnceChannel<bool>::Receiver>(std::move(rx));
}

asio::awaitable<void> Gate::wait() {
  {
    std::lock_guard lock(mu_);
    // Counted before the await, so wait_arrived() can return slightly before the waiter has
    // suspended.
    ++arrived_;
  }
  cv_.notify_all();
  // The frame's own reference keeps the receiver alive even if the gate is destroyed during the
  // wait.
  auto rx = rx_;
  co_await rx->wait();
}

// The result is dropped because a gate may be opened more than once, as the stress test does.
void Gate::open() { (void)tx_.send(true); }

bool Gate::wait_arrived(int n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, 30s, [&] { return arrived_ >= n; });
}

// ---- FakeViews --------------------------------------------------------------------------------

std::expected<std::string, std::string> FakeViews::View::current_url() {
  std::lock_guard lock(mu);
  return url;
}

asio::awaitable<std::expected<std::string, std::string>> FakeViews::View::fetch_image(
    std::string image_url) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mu);
    // Recorded before the gate, so a test can see a fetch that is still held.
    fetched.push_back(std::move(image_url));
    gate = hold;
  }
  // Awaited without the mutex; otherwise a held fetch would block the test and other fetches.
  // `bytes` is read only afterwards, so it can still be changed while the fetch waits.
  if (gate) co_await gate->wait();
  std::lock_guard lock(mu);
  co_return bytes;
}

// ---- FakeQivDoor ------------------------------------------------------------------------------

std::optional<std::string> FakeQivDoor::cloud_function_url(std::string_view name) const {
  return "https://cloud.invalid/functions/v1/" + std::string(name);
}

asio::awaitable<Result<net::CloudResponse>> FakeQivDoor::send_authorized_request(net::CloudRequest,
                                                                                 std::string) {
  std::shared_ptr<Gate> gate = hold;
  if (gate) co_await gate->wait();
  // Counts answered calls only; one still held at the gate is not included.
  ++judged;
  net::CloudResponse response;
  response.status = 200;
  response.body = one_label_answer();
  co_return response;
}

net::CloudSession FakeQivDoor::current_session() const {
  net::CloudSession s;
  s.logged_in = signed_in.load();
  return s;
}

std::string one_label_answer() {
  // With the fixture's single tag, `label_0` stands for L1.
  return R"({"answers":{"labels":{"type":"choice","confidence":0.8,"probabilities":)"
         R"({"label_0":0.9,"no_match":0.1},"choice":"label_0"}},"classification_id":"cls-1",)"
         R"("model":"qiv-latest"})";
}

// ---- Recorder ---------------------------------------------------------------------------------

void Recorder::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lock(mu_);
    if (event == core::events::kClassificationProgress.name) {
      // Stored parsed so that busy_count() can look up `busy`, a key every progress payload must
      // have.
      progress_.push_back(nlohmann::ordered_json::parse(json::raw_json_text(payload)));
    }
  }
  cv_.notify_all();
}

void Recorder::emit_to_main(std::string_view event, const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lock(mu_);
    previews_.push_back({std::string(event), payload});
  }
  cv_.notify_all();
  // Thrown after recording and notifying, so a failed delivery still shows up in previews().
  if (fail) throw std::runtime_error("the main window is gone");
}

std::vector<Recorder::Event> Recorder::previews() const {
  std::lock_guard lock(mu_);
  return previews_;
}

std::vector<nlohmann::ordered_json> Recorder::progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

std::size_t Recorder::progress_count() const {
  std::lock_guard lock(mu_);
  return progress_.size();
}

std::size_t Recorder::busy_count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(
      progress_.begin(), progress_.end(), [](const auto& p) { return p.at("busy") == true; }));
}

bool Recorder::wait_progress(std::size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, 30s, [&] { return progress_.size() >= n; });
}

bool Recorder::wait_previews(std::size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, 30s, [&] { return previews_.size() >= n; });
}

std::string jpeg_bytes(int w, int h) {
  auto picture = media::Picture::build(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                       3, 8, [&](std::uint8_t* pixels, std::size_t row_bytes) {
                                         // Filled row by row because `row_bytes` may exceed the
                                         // pixel data: at width 64, each row gets 192 bytes.
                                         for (int y = 0; y < h; ++y) {
                                           std::memset(pixels + row_bytes * y, 90,
                                                       static_cast<std::size_t>(w) * 3);
                                         }
                                       });
  EXPECT_TRUE(picture.has_value());
  auto jpeg = media::encode_jpeg(*picture, 90);
  EXPECT_TRUE(jpeg.has_value());
  return *jpeg;
}

// ---- ExplorerTest -----------------------------------------------------------------------------

ExplorerTest::ExplorerTest() {
  classifier = new_local_classifier(lib.dir().path() / "model");
  // Leaves L1 as the only label, which the canned judge answer relies on.
  lib.exec("DELETE FROM tags");
  lib.exec("INSERT INTO tags(id,name,source,classification_enabled) VALUES ('L1','猫','manual',1)");
  set_auto(true);
  views->view->bytes = jpeg_bytes();
  auto paths = std::make_shared<assets::LibraryPaths>(lib.paths());
  // The analysis gets a plain pointer to the runtime, so it must be dropped before the runtime
  // stops. The switch shares ownership of its flag, so tests can flip it at any time.
  state = std::make_shared<ExplorerAnalysis>(
      ExplorerEnv{.runtime = &runtime,
                  .classifier = classifier,
                  .events = recorder,
                  .previews = recorder,
                  .db = lib.shared(),
                  .paths = paths,
                  .cloud = door,
                  .qiv_switch = [on = qiv_on] { return on->load(); },
                  .views = views,
                  .pause = clock});
}

ExplorerTest::~ExplorerTest() {
  // The aborts of a discarded analysis are posted to its task's strand: they must run before the
  // runtime stops. A frame left parked at a fake's gate is owned only by that gate, and the fake
  // by the frame, so both would live on with the library's database.
  state->with([](std::optional<CurrentExplorerAnalysis>& current) { current.reset(); });
  // Advances on every poll, since a task may park a new timer after the previous advance.
  EXPECT_TRUE(eventually([&] {
    if (state->running_tasks() == 0) return true;
    clock->advance(kAnalysisLifetime);
    return false;
  }));
  state.reset();
  runtime.shutdown();
  // The runtime is declared after the clock and so destroyed first; entries left here would hold
  // its executors too long.
  clock->clear();
}

std::expected<void, std::string> ExplorerTest::start(const std::string& drag,
                                                     const std::string& image,
                                                     const std::string& page) {
  return start_explorer_drag_analysis(state, drag, image, page);
}

std::optional<CurrentExplorerAnalysis> ExplorerTest::take() {
  return state->with([](std::optional<CurrentExplorerAnalysis>& current) {
    std::optional<CurrentExplorerAnalysis> out;
    if (current) out.emplace(std::move(*current));
    // Moving the record out leaves the optional engaged, so has_current() would stay true without
    // this reset.
    current.reset();
    return out;
  });
}

bool ExplorerTest::has_current() {
  return state->with([](std::optional<CurrentExplorerAnalysis>& c) { return c.has_value(); });
}

std::optional<std::string> ExplorerTest::current_drag() {
  return state->with([](std::optional<CurrentExplorerAnalysis>& c) {
    return c ? std::optional<std::string>(c->drag_id) : std::nullopt;
  });
}

// A permit the test itself still holds makes this fail after the full 30 s, so release it first.
bool ExplorerTest::settle() {
  return eventually([&] {
    if (state->running_tasks() == 0) {
      return classifier->run_permit().available() == 1;
    }
    clock->advance(kAnalysisLifetime);
    return false;
  });
}

void ExplorerTest::set_auto(bool on) {
  // A failed assertion returns from this function only; the calling test carries on.
  ASSERT_TRUE(labels::set_local_classification_enabled(lib.db(), on).has_value());
}

}  // namespace qv::core::local_classification::explorer::testing
