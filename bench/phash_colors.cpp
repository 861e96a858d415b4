// Perceptual hash and dominant colours per picture: on a decoded 24-megapixel photo (what
// ingest hands them) and on a 480-pixel thumbnail (what the colour rebuild reads).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "media/colors.h"
#include "media/image.h"
#include "media/phash.h"

namespace {

using qv::media::Picture;

// Fills an interleaved RGB buffer, so one running index steps through channel, column and row in
// turn. Each value is 128 plus a product of at most 120 either way, which keeps it between 8 and
// 248 and makes the cast to a byte exact in range. Adding `c` inside the sine shifts the wave per
// channel, so the picture has varying colours and not just grey.
Picture photo(uint32_t width, uint32_t height) {
  // Widening before the multiplication makes the whole product a size_t: 6000 x 4000 x 3 is
  // 72,000,000 bytes.
  std::vector<uint8_t> px(size_t{width} * height * 3);
  size_t i = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        px[i++] = static_cast<uint8_t>(128 + 120 * std::sin(x * 0.003 + c) * std::cos(y * 0.002));
      }
    }
  }
  return *Picture::from_pixels(width, height, 3, 8, px);
}

// Both pictures are built on the first call, whichever one is asked for, and then live until exit.
// The callers take their reference before the timed loop, so the cost of building never enters a
// measurement.
const Picture& picture(int which) {
  static const Picture big = photo(6000, 4000);
  static const Picture thumb = photo(480, 320);
  return which == 0 ? big : thumb;
}

void label(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "6000x4000" : "480x320");
}

void BM_PerceptualHash(benchmark::State& state) {
  const Picture& p = picture(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qv::media::perceptual_hash(p));
  label(state);
}

void BM_DominantColors(benchmark::State& state) {
  const Picture& p = picture(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qv::media::dominant_colors(p));
  label(state);
}

void BM_ColorBuckets(benchmark::State& state) {
  const std::string list = R"(["#1a2b3c","#d92424","#f2f2f2","#3da535","#7b3fd9"])";
  for (auto _ : state) benchmark::DoNotOptimize(qv::media::color_buckets_from_json(list));
}

BENCHMARK(BM_PerceptualHash)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DominantColors)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColorBuckets)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
