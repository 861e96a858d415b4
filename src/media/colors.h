// Dominant colours of a picture and the twelve named colour buckets they reduce to.
// Everything here is pure computation in single precision, bit for bit as the stored
// colour lists were made; storing buckets in the database lives with the asset library.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/image.h"
#include "support/app_error.h"

namespace qv::media {

struct Xyz {
  float x = 0, y = 0, z = 0;
};
// CIE L*a*b* (D65), clamped to L in [0, 100] and a, b in [-128, 127].
struct Lab {
  float l = 0, a = 0, b = 0;
};

struct ColorBucket {
  std::string_view name;
  std::string_view reference;
};
// In table order, which is also the tie order.
inline constexpr std::array<ColorBucket, 12> BUCKETS = {{
    {"red", "#D92424"},
    {"orange", "#E8722C"},
    {"yellow", "#E8C62A"},
    {"green", "#3DA535"},
    {"cyan", "#1FB5C4"},
    {"blue", "#2D5BD9"},
    {"purple", "#7B3FD9"},
    {"pink", "#E056B0"},
    {"brown", "#7A4A1E"},
    {"gray", "#8A8A8A"},
    {"white", "#F2F2F2"},
    {"black", "#1A1A1A"},
}};

Xyz srgb_to_xyz(uint8_t r, uint8_t g, uint8_t b);
Lab xyz_to_lab(const Xyz& xyz);
// "#rrggbb" (any case; surrounding white space and any number of leading '#' allowed) as
// Lab; nothing when the text is not a colour.
std::optional<Lab> hex_to_lab(std::string_view text);

// Five colour texts "#rrggbb" in cluster order, duplicates kept: k-means (k = 5, 8 rounds)
// in Lab over 80 x 80 nearest samples. Cannot fail; a picture without pixels gives black.
std::vector<std::string> dominant_colors(const Picture& picture);
// The same for a picture file; failing to open or decode it is a Media error.
Result<std::vector<std::string>> dominant_colors_of_file(const std::filesystem::path& path);

// The bucket nearest in Lab, the earlier one on a tie; nothing when `text` is not a colour.
std::optional<std::string_view> nearest_color_bucket(std::string_view text);
// The distinct buckets of a stored colour list (a JSON array of strings), in order of first
// appearance. Anything else gives none; entries that are not colours are skipped.
std::vector<std::string> color_buckets_from_json(std::string_view json_text);
// The stored form of a colour list: compact JSON, e.g. ["#000000","#ffffff"].
std::string colors_to_json(const std::vector<std::string>& colors);

}  // namespace qv::media
