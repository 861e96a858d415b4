#include "media/phash.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace qv::media {
namespace {

// Source index of target index `i` when `source` pixels are sampled down (or up) to `target`
// at pixel centres: floor((2i + 1) * source / (2 * target)), clamped.
uint32_t centre_sample(uint32_t i, uint32_t source, uint32_t target) {
  const uint64_t at = (2 * uint64_t{i} + 1) * source / (2 * uint64_t{target});
  return static_cast<uint32_t>(std::min<uint64_t>(at, source - 1));
}

uint8_t grey_value(const Picture& p, uint32_t x, uint32_t y) {
  const float scale = 1.0f / static_cast<float>(p.channel_max());
  if (p.is_grey()) {
    if (p.bits() == 8) return static_cast<uint8_t>(p.sample(x, y, 0));
    const float v = static_cast<float>(p.sample(x, y, 0)) * scale * 255.0f;
    return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
  }
  const float r = static_cast<float>(p.sample(x, y, 0)) * scale;
  const float g = static_cast<float>(p.sample(x, y, 1)) * scale;
  const float b = static_cast<float>(p.sample(x, y, 2)) * scale;
  // Each product is rounded to single precision on its own (no fused multiply-add), so the
  // hashes stay comparable with those already stored.
  const volatile float pr = 0.2126f * r;
  const volatile float pg = 0.7152f * g;
  const volatile float pb = 0.0722f * b;
  const float v = (pr + pg + pb) * 255.0f;
  return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

}  // namespace

std::string perceptual_hash(const Picture& picture) {
  constexpr uint32_t kColumns = 9, kRows = 8;
  std::array<std::array<uint8_t, kColumns>, kRows> grid{};
  if (!picture.empty()) {
    for (uint32_t y = 0; y < kRows; ++y) {
      const uint32_t sy = centre_sample(y, picture.height(), kRows);
      for (uint32_t x = 0; x < kColumns; ++x) {
        grid[y][x] = grey_value(picture, centre_sample(x, picture.width(), kColumns), sy);
      }
    }
  }
  uint64_t hash = 0;
  for (uint32_t y = 0; y < kRows; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      if (grid[y][x + 1] < grid[y][x]) hash |= uint64_t{1} << (8 * y + x);
    }
  }
  return fmt::format("{:016x}", hash);
}

}  // namespace qv::media
