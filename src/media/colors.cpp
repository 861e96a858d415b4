// Products and sums must each round to single precision: no fused multiply-add, or the
// colours would drift from the stored ones in their last bit.
#pragma GCC optimize("fp-contract=off")

#include "media/colors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace qv::media {
namespace {

// An 80 by 80 grid gives 6400 samples for any picture that has pixels, so the clustering costs the
// same for a thumbnail and a huge photo.
constexpr uint32_t kSide = 80;
constexpr int kClusters = 5;
constexpr int kRounds = 8;

float linearise(float c) {
  return c <= 0.04045f ? c * 0.07739938f : std::pow(c * 0.9478673f + 0.0521327f, 2.4f);
}

float lab_f(float t) { return t > 0.008856453f ? std::cbrt(t) : 7.787037f * t + 0.13793103f; }

// Inverse of lab_f: the threshold 0.20689656 is the cube root of lab_f's 0.008856453, so both
// functions switch branch at the same colour.
float lab_g(float t) { return t > 0.20689656f ? t * t * t : (t - 0.13793103f) * 0.12841855f; }

// Out-of-gamut Lab values arrive here as linear values below 0 or above 1. Negative ones take the
// straight-line branch, so std::pow gets no negative base, and the clamp then brings them to 0;
// for example -0.01 becomes -0.1292 and ends as byte 0.
uint8_t compand_to_byte(float v) {
  v = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 0.41666666f) - 0.055f;
  v = std::clamp(v, 0.0f, 1.0f);
  return static_cast<uint8_t>(std::clamp(std::round(v * 255.0f), 0.0f, 255.0f));
}

Lab srgb_to_lab(uint8_t r, uint8_t g, uint8_t b) { return xyz_to_lab(srgb_to_xyz(r, g, b)); }

// Runs xyz_to_lab backwards: the factors are 1/116, 1/500 and 1/200, and the white point is
// multiplied back in where it was divided out. Keep the constants of both directions in step, or a
// colour would shift on its way through Lab.
std::string lab_to_hex(const Lab& lab) {
  const float fy = (lab.l + 16.0f) * 0.00862069f;
  const float fx = fy + lab.a * 0.002f;
  const float fz = fy - lab.b * 0.005f;
  const float x = lab_g(fx) * 0.95047f;
  const float y = lab_g(fy);
  const float z = lab_g(fz) * 1.08883f;
  const float r = 3.2404542f * x - 1.5371385f * y - 0.4985314f * z;
  const float g = -0.969266f * x + 1.8760108f * y + 0.041556f * z;
  const float b = 0.0556434f * x - 0.2040259f * y + 1.0572252f * z;
  return fmt::format("#{:02x}{:02x}{:02x}", compand_to_byte(r), compand_to_byte(g),
                     compand_to_byte(b));
}

float distance(const Lab& p, const Lab& q) {
  const float dl = p.l - q.l, da = p.a - q.a, db = p.b - q.b;
  return std::sqrt(dl * dl + da * da + db * db);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Picks the source pixel under the middle of grid cell i. With a source of 160, cell 0 gives 1 *
// 160 / 160 = 1 and cell 79 gives 159; with 40, cells 0 and 1 both give pixel 0. The source must
// not be 0, since source - 1 would wrap around.
uint32_t centre_sample(uint32_t i, uint32_t source) {
  const uint64_t at = (2 * uint64_t{i} + 1) * source / (2 * uint64_t{kSide});
  return static_cast<uint32_t>(std::min<uint64_t>(at, source - 1));
}

// Converted once, on first use. The dereference relies on each reference in BUCKETS being a valid
// six-digit colour, so a new entry must keep that form.
const std::array<Lab, BUCKETS.size()>& bucket_labs() {
  static const std::array<Lab, BUCKETS.size()> labs = [] {
    std::array<Lab, BUCKETS.size()> out{};
    for (size_t i = 0; i < BUCKETS.size(); ++i) out[i] = *hex_to_lab(BUCKETS[i].reference);
    return out;
  }();
  return labs;
}

}  // namespace

Xyz srgb_to_xyz(uint8_t r8, uint8_t g8, uint8_t b8) {
  const float r = linearise(static_cast<float>(r8) / 255.0f);
  const float g = linearise(static_cast<float>(g8) / 255.0f);
  const float b = linearise(static_cast<float>(b8) / 255.0f);
  return {0.4124564f * r + 0.3575761f * g + 0.1804375f * b,
          0.2126729f * r + 0.7151522f * g + 0.072175f * b,
          0.0193339f * r + 0.119192f * g + 0.9503041f * b};
}

Lab xyz_to_lab(const Xyz& xyz) {
  const float fx = lab_f(xyz.x / 0.95047f);
  const float fy = lab_f(xyz.y);
  const float fz = lab_f(xyz.z / 1.08883f);
  return {std::clamp(116.0f * fy - 16.0f, 0.0f, 100.0f),
          std::clamp(500.0f * (fx - fy), -128.0f, 127.0f),
          std::clamp(200.0f * (fy - fz), -128.0f, 127.0f)};
}

// White space is stripped before the '#' signs and not again after them, so " ##D92424 " is
// accepted but "# D92424" is not.
std::optional<Lab> hex_to_lab(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  uint8_t rgb[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two hex digits make one byte: "D9" is 13 * 16 + 9 = 217.
    rgb[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return srgb_to_lab(rgb[0], rgb[1], rgb[2]);
}

std::vector<std::string> dominant_colors(const Picture& picture) {
  std::vector<Lab> samples;
  samples.reserve(kSide * kSide);
  if (picture.empty()) {
    samples.assign(kSide * kSide, srgb_to_lab(0, 0, 0));
  } else {
    for (uint32_t y = 0; y < kSide; ++y) {
      const uint32_t sy = centre_sample(y, picture.height());
      for (uint32_t x = 0; x < kSide; ++x) {
        const Picture::Rgb8 px = picture.rgb8(centre_sample(x, picture.width()), sy);
        samples.push_back(srgb_to_lab(px.r, px.g, px.b));
      }
    }
  }

  const size_t n = samples.size();
  std::array<Lab, kClusters> centroids;
  // The starting centres are samples 0, 1280, 2560, 3840 and 5120, the left ends of grid rows 0,
  // 16, 32, 48 and 64. Nothing is random, so the same picture gives the same list.
  for (size_t i = 0; i < kClusters; ++i) centroids[i] = samples[std::min(n - 1, i * n / kClusters)];

  std::vector<int> owner(n);
  // The round count is fixed, with no early stop on convergence; changing it would change the
  // resulting colours.
  for (int round = 0; round < kRounds; ++round) {
    for (size_t s = 0; s < n; ++s) {
      int best = 0;
      float best_distance = distance(samples[s], centroids[0]);
      for (int c = 1; c < kClusters; ++c) {
        const float d = distance(samples[s], centroids[c]);
        // The strict comparison leaves a tie with the lower cluster number. In a picture of one
        // colour all samples therefore go to cluster 0, the other four keep their identical
        // starting centres, and the colour comes out five times.
        if (d < best_distance) {
          best = c;
          best_distance = d;
        }
      }
      owner[s] = best;
    }
    std::array<Lab, kClusters> sums{};
    std::array<uint32_t, kClusters> counts{};
    // Samples are added in grid order; single-precision sums depend on that order, so reordering
    // or splitting this loop could change the last bit.
    for (size_t s = 0; s < n; ++s) {
      Lab& sum = sums[owner[s]];
      sum.l += samples[s].l;
      sum.a += samples[s].a;
      sum.b += samples[s].b;
      ++counts[owner[s]];
    }
    for (int c = 0; c < kClusters; ++c) {
      if (counts[c] == 0) continue;  // an empty cluster keeps its centre
      const float count = static_cast<float>(counts[c]);
      centroids[c] = {sums[c].l / count, sums[c].a / count, sums[c].b / count};
    }
  }

  std::vector<std::string> out;
  out.reserve(kClusters);
  for (const Lab& c : centroids) out.push_back(lab_to_hex(c));
  return out;
}

Result<std::vector<std::string>> dominant_colors_of_file(const std::filesystem::path& path) {
  auto picture = decode_image_file(path);
  if (!picture) {
    const AppError& e = picture.error();
    // An I/O failure is rewrapped as a Media error with its display text, so callers see one kind
    // for an unopened file; other errors pass through as they are.
    if (const IoError* io = e.io_error()) return fail(AppError::media(io->display()));
    return fail(e);
  }
  return dominant_colors(*picture);
}

std::optional<std::string_view> nearest_color_bucket(std::string_view text) {
  const std::optional<Lab> lab = hex_to_lab(text);
  if (!lab) return std::nullopt;
  const auto& labs = bucket_labs();
  size_t best = 0;
  float best_distance = distance(*lab, labs[0]);
  for (size_t i = 1; i < labs.size(); ++i) {
    const float d = distance(*lab, labs[i]);
    if (d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return BUCKETS[best].name;
}

std::vector<std::string> color_buckets_from_json(std::string_view json_text) {
  // With exceptions switched off, malformed text yields a discarded value, which is not an array
  // and so ends in the empty list below.
  const nlohmann::json parsed = nlohmann::json::parse(json_text, nullptr, false);
  if (!parsed.is_array()) return {};
  // All entries are checked before any is converted, so one number among the strings empties the
  // whole result. It also makes get_ref below valid, which throws on another type.
  for (const auto& entry : parsed) {
    if (!entry.is_string()) return {};  // not a list of strings at all
  }
  std::vector<std::string> buckets;
  for (const auto& entry : parsed) {
    const auto bucket = nearest_color_bucket(entry.get_ref<const std::string&>());
    if (!bucket) continue;
    // Different colours often share a bucket: ["#D92424", "x", "#d92424"] gives just "red".
    if (std::find(buckets.begin(), buckets.end(), *bucket) == buckets.end()) {
      buckets.emplace_back(*bucket);
    }
  }
  return buckets;
}

std::string colors_to_json(const std::vector<std::string>& colors) {
  return nlohmann::json(colors).dump();
}

}  // namespace qv::media
