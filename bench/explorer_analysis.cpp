// What a drag out of the source browser waits for: preparing the dragged picture (a 12 MP camera
// JPEG, a 4000 x 1000 PNG with alpha) and the time from the drag's start to the thumbnail on the
// drag visual, with a fetch that answers at once.
#include "core/local_classification/explorer/explorer_analysis.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "bench/support/photos.h"
#include "core/labels/labels.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "support/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
namespace lc = qv::core::local_classification;
namespace ex = qv::core::local_classification::explorer;

// Builds an 8-bit RGBA gradient and encodes it as PNG. Integer division keeps the red and green
// ramps below 255: at w = 4000 the last column gives 3999 * 255 / 4000 = 254. Any failure aborts,
// since there is no benchmark state here to report it to.
std::string png_with_alpha(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      px[i++] = static_cast<std::uint8_t>(x * 255 / w);
      px[i++] = static_cast<std::uint8_t>(y * 255 / h);
      px[i++] = static_cast<std::uint8_t>((x ^ y) & 0xff);
      px[i++] = static_cast<std::uint8_t>((x + y) % 256);  // varied transparency
    }
  }
  auto pic = media::Picture::from_pixels(w, h, 4, 8, px);
  if (!pic) std::abort();
  auto png = media::encode_png(*pic);
  if (!png) std::abort();
  return *png;
}

// Shared timed loop: the encoded bytes are made by the caller, so only the preparation itself is
// measured.
void prepare(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    auto jpeg = ex::prepare_dragged_image(bytes);
    if (!jpeg) state.SkipWithError(jpeg.error().c_str());
    benchmark::DoNotOptimize(jpeg);
  }
}

void BM_PrepareDragged12MpJpeg(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the photo is then encoded only once.
  static const std::string bytes = bench::encode_photo(4000, 3000, 7, false);
  prepare(state, bytes);
}
BENCHMARK(BM_PrepareDragged12MpJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrepareDraggedWidePngWithAlpha(benchmark::State& state) {
  static const std::string bytes = png_with_alpha(4000, 1000);
  prepare(state, bytes);
}
BENCHMARK(BM_PrepareDraggedWidePngWithAlpha)->Unit(benchmark::kMillisecond)->UseRealTime();

// The source view with a fetch that answers at once.
class InstantView final : public ex::SourceView, public ex::SourceViews {
 public:
  explicit InstantView(std::string bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::string, std::string> current_url() override {
    return std::string("https://example.com/gallery");
  }
  // Ignores the requested address and finishes without suspending, so no network wait enters the
  // measurement. The bytes are copied out, which leaves the member intact for the next drag.
  boost::asio::awaitable<std::expected<std::string, std::string>> fetch_image(
      std::string) override {
    co_return bytes_;
  }
  // The object is its own lookup: it hands out a shared pointer to itself, which is null until
  // `self` has been set.
  std::shared_ptr<ex::SourceView> find_source_view() override { return self.lock(); }
  // Weak, because a shared pointer to itself would keep the object alive forever.
  std::weak_ptr<InstantView> self;

 private:
  std::string bytes_;
};

// Signed in; every judge fails at once (only the thumbnail is measured).
class RefusingDoor final : public net::CloudAccess {
 public:
  std::optional<std::string> cloud_function_url(std::string_view) const override {
    return std::string("https://cloud.invalid/functions/v1/qiv-proxy");
  }
  boost::asio::awaitable<Result<net::CloudResponse>> send_authorized_request(net::CloudRequest,
                                                                             std::string) override {
    co_return fail(other_error("offline"));
  }
  net::CloudSession current_session() const override {
    net::CloudSession s;
    s.logged_in = true;
    return s;
  }
};

// Turns the asynchronous thumbnail event into something the benchmark thread can block on. Both
// fields of the environment that take a sink get this one object.
class Thumbnails final : public ex::DragPreviewSink, public lc::ClassifierEvents {
 public:
  void emit_to_main(std::string_view, const nlohmann::ordered_json& payload) override {
    // Payloads without a thumbnail must not end the wait, so they leave `last` untouched.
    if (!payload.contains("thumbnail")) return;
    std::lock_guard lock(mu);
    last = payload["id"].get<std::string>();
    cv.notify_all();
  }
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  // The condition is checked before blocking, so a thumbnail that arrives before this call is not
  // missed. Only the latest id is kept, so drags must be waited for one at a time.
  void wait_for(const std::string& id) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return last == id; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string last;
};

void BM_DragStartToThumbnail(benchmark::State& state) {
  const fs::path dir = bench::scratch_root() / "explorer";
  fs::create_directories(dir);
  auto db = std::make_shared<db::Database>(db::open_database(dir / "library.db").value());
  if (!db::migrate_database(*db)) std::abort();
  if (!db::install_speed_support(*db)) std::abort();
  if (!core::labels::set_local_classification_enabled(*db, true)) std::abort();
  Runtime runtime(2, 2);
  auto view = std::make_shared<InstantView>(bench::encode_photo(1600, 1200, 3, false));
  // Can only be done once the shared pointer exists, and must precede the first drag, or the
  // lookup would return null.
  view->self = view;
  auto sink = std::make_shared<Thumbnails>();
  auto paths = std::make_shared<core::assets::LibraryPaths>();
  paths->root = dir;
  auto analyses = std::make_shared<ex::ExplorerAnalysis>(
      ex::ExplorerEnv{.runtime = &runtime,
                      .classifier = lc::new_local_classifier(dir / "model"),
                      .events = sink,
                      .previews = sink,
                      .db = db,
                      .paths = paths,
                      .cloud = std::make_shared<RefusingDoor>(),
                      .qiv_switch = [] { return true; },
                      .views = view,
                      .pause = lc::steady_loop_pause()});
  int n = 0;
  for (auto _ : state) {
    // A fresh id per iteration ("drag-1", "drag-2") keeps the previous drag's thumbnail from
    // satisfying this wait.
    const std::string id = "drag-" + std::to_string(++n);
    auto started = ex::start_explorer_drag_analysis(analyses, id, "https://example.com/a.jpg",
                                                    "https://example.com/gallery");
    if (!started) state.SkipWithError(started.error().c_str());
    sink->wait_for(id);
  }
  // The environment holds the runtime by raw pointer, so this reference is dropped while the
  // runtime still exists.
  analyses.reset();
  runtime.shutdown();
}
// Wall time is needed because the benchmark thread sleeps in `wait_for`, and its own CPU time
// would leave that wait out.
BENCHMARK(BM_DragStartToThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
