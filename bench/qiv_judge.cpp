// What a Qiv judge costs before it is sent: the body of the largest request (254 labels with
// three examples each, 763 pictures of 512 x 512), and the preparation of one judging picture
// from a 480-pixel thumbnail and from a 24-megapixel photo.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/labels/cloud/judging_image.h"
#include "core/labels/cloud/qiv_choice.h"
#include "media/image.h"
#include "media/picture_ops.h"

namespace {

namespace fs = std::filesystem;
namespace lc = qv::core::labels::cloud;

// Smooth colour fields with grain: about what a codec spends on a photo.
qv::media::Picture photo(std::uint32_t width, std::uint32_t height) {
  // The fixed seed gives the same grain on each run, so the encoded sizes stay comparable.
  std::mt19937 random(7);
  auto picture =
      qv::media::Picture::build(width, height, 3, 8, [&](std::uint8_t* px, std::size_t row) {
        // Rows are addressed through the `row` stride handed to the callback, not through width x
        // 3, so padding at the end of a row would do no harm.
        for (std::uint32_t y = 0; y < height; ++y) {
          for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = px + row * y + std::size_t{x} * 3;
            // The gradient reaches 254 and the grain 15, so the sum can be 269, which the mask
            // wraps to 13. The brightest edge therefore gets some dark specks. The third channel
            // peaks at 126 + 15 = 141 and never wraps.
            p[0] = static_cast<std::uint8_t>((x * 255 / width + random() % 16) & 0xFF);
            p[1] = static_cast<std::uint8_t>((y * 255 / height + random() % 16) & 0xFF);
            p[2] = static_cast<std::uint8_t>(((x + y) * 127 / (width + height) + random() % 16) &
                                             0xFF);
          }
        }
      });
  return *picture;
}

// An existing file of that name is reused, so the costly 24-megapixel encoding is done only when
// it is absent. After changing `photo`, delete the old files or the change won't show.
fs::path write_jpeg(const fs::path& dir, const std::string& name, std::uint32_t w,
                    std::uint32_t h) {
  fs::create_directories(dir);
  const auto path = dir / name;
  if (!fs::exists(path))
    std::ofstream(path, std::ios::binary) << *qv::media::encode_jpeg(photo(w, h), 90);
  return path;
}

// The name is fixed, not random, so that the pictures written by one run are found by the next.
fs::path bench_root() { return fs::temp_directory_path() / "qv-bench-qiv-judge"; }

void BM_JudgeBody254x3(benchmark::State& state) {
  qv::media::ensure_vips();
  // One fitted JPEG serves as the judged picture and as all the examples. It is made before the
  // loop, so the timing covers only building the request and its body.
  const auto jpeg = *lc::fit_judging_image(photo(640, 480));
  // 254 labels with three examples each are 762 pictures, and the judged one makes 763.
  std::vector<lc::JudgedLabel> labels(lc::kMaxJudgedLabels);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    labels[i].name = "标签" + std::to_string(i);
    labels[i].description = "一段分类说明";
    labels[i].examples = {{jpeg, true}, {jpeg, true}, {jpeg, false}};
  }
  std::size_t size = 0;
  for (auto _ : state) {
    const auto request = lc::build_qiv_judge_request(jpeg, labels);
    const std::string body = lc::qiv_judge_body(request, true, "01JABCDEFGHJKMNPQRSTVWXYZ0");
    size = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  // ru_maxrss is the peak of the whole process so far, not of this benchmark alone, so anything
  // run earlier in the process can raise it. Linux reports it in KiB, so dividing by 1e3 gives
  // roughly megabytes.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["body_MB"] = static_cast<double>(size) / 1e6;
  state.counters["jpeg_KB"] = static_cast<double>(jpeg.size()) / 1e3;
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1e3;
}
BENCHMARK(BM_JudgeBody254x3)->Unit(benchmark::kMillisecond);

// The size is part of the file name, so the two captures below keep separate files. Writing
// happens before the loop, and each pass starts again from the file on disk.
void BM_PrepareJudgingImage(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  qv::media::ensure_vips();
  const auto root = bench_root();
  const auto path =
      write_jpeg(root / "thumbnails", std::to_string(w) + "x" + std::to_string(h) + ".jpg", w, h);
  for (auto _ : state) {
    auto jpeg = lc::prepare_judging_image(root, path);
    if (!jpeg) state.SkipWithError(jpeg.error().c_str());
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK_CAPTURE(BM_PrepareJudgingImage, thumb_480, 480, 360)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PrepareJudgingImage, photo_24mp, 6000, 4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
