// Synthetic photos for the ingest and import benchmarks, and the scratch folder they live in.
#pragma once

#include <fmt/format.h>
#include <glib.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <utility>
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

// The same picture with different bytes: a JPEG comment segment after the start marker, or a
// PNG text chunk after the header chunk (a file-level change the duplicate check must see).
inline std::string photo_variant(const std::string& base, bool png, int n) {
  const std::string note = fmt::format("bench copy {}", n);
  if (!png) {
    std::string seg = "\xFF\xFE";
    seg.push_back(static_cast<char>((note.size() + 2) >> 8));
    seg.push_back(static_cast<char>((note.size() + 2) & 0xFF));
    return base.substr(0, 2) + seg + note + base.substr(2);
  }
  const std::string body = "Comment" + std::string(1, '\0') + note;
  std::string chunk;
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(char((body.size() >> shift) & 0xFF));
  const std::string typed = "tEXt" + body;
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : typed) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  chunk += typed;
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(char((crc >> shift) & 0xFF));
  const size_t after_ihdr = 8 + 25;
  return base.substr(0, after_ihdr) + chunk + base.substr(after_ihdr);
}

// The number of photos of the import benchmarks: QV_BENCH_IMPORT_FILES, 48 by default.
inline int photo_count() {
  const char* env = std::getenv("QV_BENCH_IMPORT_FILES");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 48;
}

// A tree of `n` full-size photos (JPEGs of 4000x3000, 3840x2160, 3000x2000 and 1920x1080, one
// in eight a PNG) over ten sub-folders, every file with distinct bytes; made once per run under
// the scratch folder. The first call's `n` decides.
inline const std::filesystem::path& photo_tree(int n) {
  namespace fs = std::filesystem;
  static const fs::path folder = [n] {
    media::ensure_vips();
    const fs::path dir = scratch_root() / "photos";
    const std::uint32_t sizes[4][2] = {{4000, 3000}, {3840, 2160}, {3000, 2000}, {1920, 1080}};
    std::vector<std::pair<std::string, bool>> bases;
    for (int b = 0; b < 16; ++b) {
      const bool png = b % 8 == 7;
      bases.emplace_back(encode_photo(sizes[b % 4][0], sizes[b % 4][1], b, png), png);
    }
    for (int i = 0; i < n; ++i) {
      const auto& [bytes, png] = bases[i % bases.size()];
      const fs::path file = dir / fmt::format("roll-{:02d}", i % 10) /
                            fmt::format("IMG_{:05d}.{}", i, png ? "png" : "JPG");
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << photo_variant(bytes, png, i);
    }
    return dir;
  }();
  return folder;
}

}  // namespace qv::bench
