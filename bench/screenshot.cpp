// What a screenshot user waits for: a press until both capture windows have their session
// (two 3840x2160 monitors grabbed and PNG-encoded), the grab of a 4K monitor from a real X
// server (Xvfb, when DISPLAY names one), and a copy of a full 4K region (data URL decode, PNG
// encode, bitmap).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <random>

#include "core/screenshot/screenshot_state.h"
#include "platform/x11_screen.h"
#include "support/base64.h"
#include "support/runtime.h"
#include "tests/fakes/screenshot/fake_desktop.h"

namespace {

namespace shot = qv::core::screenshot;

// A desktop-like picture: flat panels, gradients and a band of fine detail (text, icons).
shot::RgbaImage screen_picture(std::uint32_t w, std::uint32_t h, unsigned seed) {
  // The product is taken in std::size_t, so it can't wrap in 32 bits. There are four bytes per
  // pixel and no padding between rows: 3840x2160 gives 33,177,600 bytes.
  shot::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(std::size_t{y} * w + x) * 4];
      // The bands split by height. At h = 2160, rows 0 to 719 are flat, 720 to 1439 are a gradient
      // and the rest is noise.
      if (y < h / 3) {
        p[0] = 240, p[1] = 240, p[2] = 245;
      } else if (y < 2 * h / 3) {
        // Multiplying before dividing keeps the integer ramp from collapsing to zero. At w = 3840
        // the last column gives 3839 * 255 / 3840 = 254.
        p[0] = static_cast<std::uint8_t>(x * 255 / w);
        p[1] = static_cast<std::uint8_t>(y * 255 / h);
        p[2] = 128;
      } else {
        // About one pixel in eight comes out dark. The generator is seeded by the caller and drawn
        // from only in this band, so one seed and size repeat the same picture on each run.
        const std::uint8_t v = (rng() & 7) == 0 ? 20 : 250;
        p[0] = p[1] = p[2] = v;
      }
      p[3] = 255;
    }
  }
  return img;
}

// Each round spawns the capture on the runtime and blocks on its future, so the timed span ends
// when the coroutine returns. The task that follows a press then runs to its end with the timer
// paused, so the next press starts after it has finished.
void BM_PressToBothSessions(benchmark::State& state) {
  // Declared before env, which keeps its address, so it is destroyed after env.
  qv::Runtime runtime(2, 4);
  auto desktop = std::make_shared<qv::test::FakeDesktop>();
  auto screens = std::make_shared<qv::test::FakeScreens>();
  // The second monitor starts at x = 3840, right of the first, and its own seed gives it different
  // noise to encode.
  screens->monitors = {{0, 0, 3840, 2160, screen_picture(3840, 2160, 1)},
                       {3840, 0, 3840, 2160, screen_picture(3840, 2160, 2)}};
  shot::ScreenshotEnv env{std::make_shared<shot::ScreenshotState>(),   desktop,  screens,
                          std::make_shared<qv::test::FakeClipboard>(), &runtime, nullptr};
  for (auto _ : state) {
    auto started = boost::asio::co_spawn(runtime.executor(), shot::start_screenshot_capture(env),
                                         boost::asio::use_future);
    if (!started.get()) state.SkipWithError("capture failed");
    state.PauseTiming();
    boost::asio::co_spawn(runtime.executor(), shot::run_screenshot_task(env, std::nullopt),
                          boost::asio::use_future)
        .get();
    state.ResumeTiming();
  }
  runtime.shutdown();
}
// The work runs on the runtime's threads while this one waits, so the CPU time of this thread
// would miss it. Wall time counts it.
BENCHMARK(BM_PressToBothSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_X11GrabOne4kMonitor(benchmark::State& state) {
  // Returning before the loop reports the benchmark as skipped on a machine without a display.
  if (!qv::platform::x11::x11_available()) {
    state.SkipWithError("no X server in DISPLAY");
    return;
  }
  for (auto _ : state) {
    auto r = qv::platform::x11::grab_monitors();
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_X11GrabOne4kMonitor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyFull4kRegion(benchmark::State& state) {
  qv::Runtime runtime(1, 1);
  auto desktop = std::make_shared<qv::test::FakeDesktop>();
  shot::ScreenshotEnv env{std::make_shared<shot::ScreenshotState>(),
                          desktop,
                          std::make_shared<qv::test::FakeScreens>(),
                          std::make_shared<qv::test::FakeClipboard>(),
                          &runtime,
                          nullptr};
  // The picture is made and encoded once, before the loop, so only the copy is timed. Base64 turns
  // 3 bytes into 4 characters, which makes the URL about a third longer than the PNG.
  const std::string url = std::string(shot::kPngDataUrlPrefix) +
                          qv::b64::encode(*shot::encode_rgba_png(screen_picture(3840, 2160, 3)));
  state.counters["data_url_MB"] = static_cast<double>(url.size()) / 1e6;
  for (auto _ : state) {
    auto r = shot::write_screenshot_output(env, url, "copy", "main");
    if (!r) state.SkipWithError(r.error().c_str());
  }
  runtime.shutdown();
}
BENCHMARK(BM_CopyFull4kRegion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImageOfA4kCaptureWindow(benchmark::State& state) {
  shot::ScreenshotState s;
  const std::string png = *shot::encode_rgba_png(screen_picture(3840, 2160, 4));
  // The lookup in the loop passes this same key and this same "S".
  s.window_images["snip-0"] = {"S", png};
  state.counters["png_MB"] = static_cast<double>(png.size()) / 1e6;
  for (auto _ : state) {
    auto r = shot::screenshot_image(s, "snip-0", "S");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ImageOfA4kCaptureWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
