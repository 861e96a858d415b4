// The two operations of a loaded vector model: the embedding of one picture and the decision
// whether a label matches a picture, from the label's text and its example pictures. Both fill
// the model's caches (keyed by the caller's ids; the first entry for an id stays for the run).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/local_classification/vector/vector_session.h"

namespace qv::core::local_classification::vector {

inline constexpr std::uint32_t kImageSide = 512;
inline constexpr std::size_t kMaxLabelIds = 256;
inline constexpr float kMatchThreshold = 0.27f;

// The size a w×h picture is scaled to so that its shorter side is 512.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
Size scaled_size(std::uint32_t width, std::uint32_t height);

// Where the centred 512×512 (or smaller) window starts in a picture of `scaled` size.
struct Crop {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Crop&, const Crop&) = default;
};
Crop centre_crop(Size scaled);

// 8-bit RGB rows without padding.
struct Rgb {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Catmull-Rom resampling (support 2, widened by the ratio when shrinking), rows first.
Rgb resize_catmull_rom(const Rgb& in, Size to);

// "pixel_values" of an image file: decode, RGB, scale, crop, then per sample
// (v / 255 - mean) / std in float32, NCHW [1, 3, 512, 512], zeros outside the crop. The error is
// "示例图读取失败：" + the decoder's text.
std::expected<std::vector<float>, std::string> pixel_values(const std::filesystem::path& path);

// The text a label is embedded from: the name, then "；" and the description trimmed of
// White_Space when that is not empty.
std::string label_text(std::string_view name, std::string_view description);

struct LabelForMatch {
  std::string id;
  std::string name;
  std::string description;
};

// The cached embedding for `key`, else the picture's at `path` (then cached). Errors:
// "示例图读取失败：…", "图像向量计算失败：…", or the tokenizer's or tensor's own text.
std::expected<const Embedding*, std::string> image_embedding(VectorModel& model,
                                                             const std::string& key,
                                                             const std::filesystem::path& path);

// Whether `label` matches the picture whose embedding is `picture`: the best of the text's and
// the positive examples' similarities must be at least 0.27 and above the best negative one
// (which starts at 0). Example ids must be in the image cache ("示例向量未预加载"); the text
// embedding is cached first either way. Errors of the text run: "文本向量计算失败：…" or the
// tokenizer's or tensor's own text.
std::expected<bool, std::string> match_label_by_vector(VectorModel& model,
                                                       std::span<const float> picture,
                                                       const LabelForMatch& label,
                                                       const std::vector<std::string>& positives,
                                                       const std::vector<std::string>& negatives);

// The decision from the two scores: NaN never matches.
bool label_matches(float positive, float negative);

}  // namespace qv::core::local_classification::vector
