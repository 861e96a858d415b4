// Synthetic photos for the ingest and import benchmarks, and the scratch folder they live in.
#pragma once

#include <glib.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "media/image.h"
#include "support/ids.h"

namespace qv::bench {

// A folder under the system's temporary folder for the whole run, removed at exit.
inline const std::filesystem::path& scratch_root(const std::string& prefix = "qv-bench-") {
  struct Scratch {
    std::filesystem::path path;
    explicit Scratch(const std::string& p)
        : path(std::filesystem::temp_directory_path() / (p + ids::new_uuid_v4())) {
      std::filesystem::create_directories(path);
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Scratch scratch(prefix);
  return scratch.path;
}

// Smooth shapes plus sensor-like noise, so files compress (and decode) like camera photos:
// the encoded bytes of a JPEG (quality 90) or PNG (compression 6).
inline std::string encode_photo(std::uint32_t w, std::uint32_t h, int seed, bool png) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 3);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    const double v = double(y) / h;
    for (std::uint32_t x = 0; x < w; ++x) {
      const double u = double(x) / w;
      for (int c = 0; c < 3; ++c) {
        const double base =
            128 + 100 * std::sin(7 * u + 3 * c + seed) * std::cos(5 * v - c + seed * 0.3);
        px[i++] = static_cast<std::uint8_t>(std::clamp(base + noise(rng), 0.0, 255.0));
      }
    }
  }
  auto pic = media::Picture::from_pixels(w, h, 3, 8, px);
  void* buf = nullptr;
  std::size_t len = 0;
  const int rc = png ? vips_pngsave_buffer(pic->vips(), &buf, &len, "compression", 6, nullptr)
                     : vips_jpegsave_buffer(pic->vips(), &buf, &len, "Q", 90, nullptr);
  if (rc != 0) std::abort();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace qv::bench
