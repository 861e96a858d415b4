// Preparing a picture for the cloud (decode, scale to 1600, lay on white, JPEG 88) on the
// pictures users send: a 24 MP camera JPEG, a 4000x3000 PNG with transparency and a 1600 px WebP.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <fstream>

#include "bench/support/photos.h"
#include "providers/cloud/cloud_image.h"

namespace {

namespace fs = std::filesystem;

// The photo of bench/support with an alpha band whose coverage varies across the picture.
std::string encode_with(std::uint32_t w, std::uint32_t h, const char* format, bool alpha) {
  const std::string jpeg = qv::bench::encode_photo(w, h, 7, false);
  auto pic = qv::media::decode_image_bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()));
  if (!pic) std::abort();
  VipsImage* image = pic->vips();
  g_object_ref(image);
  if (alpha) {
    VipsImage *ramp = nullptr, *scaled = nullptr, *with_alpha = nullptr;
    vips_xyz(&ramp, w, h, nullptr);
    VipsImage* x = nullptr;
    vips_extract_band(ramp, &x, 0, nullptr);
    vips_linear1(x, &scaled, 255.0 / w, 0.0, "uchar", TRUE, nullptr);
    vips_bandjoin2(image, scaled, &with_alpha, nullptr);
    for (VipsImage* v : {ramp, x, scaled, image}) g_object_unref(v);
    image = with_alpha;
  }
  void* buf = nullptr;
  std::size_t len = 0;
  const int rc = std::string_view(format) == "png"
                     ? vips_pngsave_buffer(image, &buf, &len, "compression", 6, nullptr)
                     : vips_webpsave_buffer(image, &buf, &len, "Q", 85, nullptr);
  g_object_unref(image);
  if (rc != 0) std::abort();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

const fs::path& picture(int which) {
  static const std::vector<fs::path> files = [] {
    qv::media::ensure_vips();
    const fs::path dir = qv::bench::scratch_root("qv-bench-reference-");
    const std::pair<const char*, std::string> made[] = {
        {"camera.jpg", qv::bench::encode_photo(6000, 4000, 3, false)},
        {"layer.png", encode_with(4000, 3000, "png", true)},
        {"web.webp", encode_with(1600, 1200, "webp", false)},
    };
    std::vector<fs::path> out;
    for (const auto& [name, bytes] : made) {
      out.push_back(dir / name);
      std::ofstream(out.back(), std::ios::binary) << bytes;
    }
    return out;
  }();
  return files[which];
}

void BM_ConvertReferenceImage(benchmark::State& state) {
  const fs::path& file = picture(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = qv::providers::cloud::convert_reference_image(file, false);
    if (!jpeg) state.SkipWithError(qv::format_app_error(jpeg.error()).c_str());
    bytes = jpeg ? jpeg->size() : 0;
  }
  state.SetLabel(file.filename().string());
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
// 0: 6000x4000 JPEG, 1: 4000x3000 PNG with alpha, 2: 1600x1200 WebP.
BENCHMARK(BM_ConvertReferenceImage)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
