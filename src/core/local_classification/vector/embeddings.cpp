/*
 * Turns pictures and label texts into embeddings and decides from their similarities whether a
 * label fits. A picture is decoded, resampled straight into a centred window and normalised by
 * pixel_values, and image_embedding runs the model on it and caches the vector.
 * match_label_by_vector does the same for the label's text, then compares the picture with that
 * text and with the example pictures. It only looks examples up, so image_embedding has to have
 * run for each of them first.
 */
#include "core/local_classification/vector/embeddings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/local_classification/vector/dot_product.h"
#include "media/image.h"
#include "support/unicode.h"

namespace qv::core::local_classification::vector {

namespace {

namespace ort = platform::onnxruntime;

constexpr float kMean[3] = {0.48145467f, 0.4578275f, 0.40821072f};
constexpr float kStd[3] = {0.26862955f, 0.2613026f, 0.2757771f};
// 512 × 512 = 262144 values, the distance between two colour channels in the tensor.
constexpr std::size_t kPlane = std::size_t{kImageSide} * kImageSide;

// The cubic weight at distance x. It is 1 at 0, 0.5625 at 0.5, 0 at 1 and -0.0625 at 1.5; these
// negative parts let a weighted sum leave the 0 to 255 range.
float catmull_rom(float x) {
  const float a = std::fabs(x);
  if (a < 1.0f) return (9.0f * a * a * a - 15.0f * a * a + 6.0f) / 6.0f;
  if (a < 2.0f) return (-3.0f * a * a * a + 15.0f * a * a - 24.0f * a + 12.0f) / 6.0f;
  return 0.0f;
}

// The weights of one output position along an axis of `in` source samples scaled to `out`.
struct Taps {
  std::size_t left = 0;
  std::vector<float> weights;
};

// Needs at least one source sample. Shrinking 1024 to 512 gives ratio 2 and support 4: output 10
// has its centre at 21 and reads samples 17 to 24, while output 0 is cut at the border and reads 0
// to 4.
std::vector<Taps> taps_for(std::uint32_t in, std::uint32_t out) {
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = 2.0f * sratio;
  std::vector<Taps> all(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(centre - support));
    left = std::clamp<std::int64_t>(left, 0, static_cast<std::int64_t>(in) - 1);
    auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    // The lower bound left + 1 guarantees one tap, and the upper bound keeps reads inside the
    // source.
    right = std::clamp<std::int64_t>(right, left + 1, in);
    Taps& t = all[o];
    t.left = static_cast<std::size_t>(left);
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = catmull_rom((static_cast<float>(i) - (centre - 0.5f)) / sratio);
      t.weights.push_back(w);
      sum += w;
    }
    // Scales the weights to sum to 1, so a flat area keeps its value even where the border cut
    // taps off. A zero sum is left alone to avoid dividing by it.
    if (sum != 0.0f) {
      for (float& w : t.weights) w /= sum;
    }
  }
  return all;
}

std::string decoder_text(const AppError& e) {
  if (const IoError* io = e.io_error()) return io->display();
  return e.text();
}

std::expected<Rgb, std::string> read_rgb(const std::filesystem::path& path) {
  auto picture = media::decode_image_file(path);
  if (!picture) return std::unexpected("示例图读取失败：" + decoder_text(picture.error()));
  Rgb rgb{picture->width(), picture->height(), {}};
  // scaled_size divides by the shorter side and taps_for needs a sample, so an empty picture has
  // to end here.
  if (rgb.width == 0 || rgb.height == 0) return std::unexpected("示例图读取失败：图片为空");
  rgb.pixels.resize(std::size_t{rgb.width} * rgb.height * 3);
  std::uint8_t* out = rgb.pixels.data();
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      const auto p = picture->rgb8(x, y);
      *out++ = p.r;
      *out++ = p.g;
      *out++ = p.b;
    }
  }
  return rgb;
}

// A maximum that skips NaN. With std::max alone, a NaN in running would stay there and hide every
// later score. If both are NaN the result is NaN.
float nan_max(float running, float value) {
  if (std::isnan(running)) return value;
  if (std::isnan(value)) return running;
  return std::max(running, value);
}

}  // namespace

Size scaled_size(std::uint32_t width, std::uint32_t height) {
  // For 1000 × 750 the factor is about 0.6827, which gives 683 × 512.
  const float s = 512.0f / static_cast<float>(std::min(width, height));
  auto side = [&](std::uint32_t v) -> std::uint32_t {
    const float r = std::round(static_cast<float>(v) * s);  // half away from zero
    // Written as a negated comparison so that NaN also ends up as 1. Together with the next check
    // it keeps the cast in range, as converting an out-of-range float is undefined.
    if (!(r >= 1.0f)) return 1;
    if (r >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
  };
  return {side(width), side(height)};
}

// For 683 × 512 the window starts at left 85, top 0; the halving rounds down, so the odd column is
// lost on the right. A side shorter than 512 is taken whole, from offset 0.
Crop centre_crop(Size scaled) {
  const std::uint32_t w = std::min(scaled.width, kImageSide);
  const std::uint32_t h = std::min(scaled.height, kImageSide);
  return {(scaled.width - w) / 2, (scaled.height - h) / 2, w, h};
}

namespace {

// Resamples `in` to `to` and hands each 8-bit pixel of the window `crop` (in `to`'s coordinates)
// to `put`. Rows first, kept in float one source row span at a time, then columns rounded to 8
// bits; only the window's rows and columns are computed, and no full-size buffer is made.
template <class Put>
void resample(const Rgb& in, Size to, Crop crop, Put&& put) {
  const auto vt = taps_for(in.height, to.height);
  const auto ht = taps_for(in.width, to.width);
  const std::size_t span = std::size_t{in.width} * 3;
  std::vector<float> row(span);
  // Each output row blends its source rows at full source width into row, and the columns are then
  // taken from that. Rounding happens once, at the end.
  for (std::uint32_t y = crop.top; y < crop.top + crop.height; ++y) {
    std::fill(row.begin(), row.end(), 0.0f);
    const Taps& t = vt[y];
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const std::uint8_t* src = in.pixels.data() + (t.left + k) * span;
      for (std::size_t i = 0; i < span; ++i) row[i] += w * src[i];
    }
    for (std::uint32_t x = crop.left; x < crop.left + crop.width; ++x) {
      const Taps& h = ht[x];
      float acc[3] = {0, 0, 0};
      for (std::size_t k = 0; k < h.weights.size(); ++k) {
        const float* s = row.data() + (h.left + k) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += h.weights[k] * s[c];
      }
      std::uint8_t px[3];
      for (int c = 0; c < 3; ++c) {
        // Clamped before the cast because negative weights can overshoot: -3 would otherwise wrap
        // to 253.
        px[c] = static_cast<std::uint8_t>(std::lround(std::clamp(acc[c], 0.0f, 255.0f)));
      }
      // Coordinates are passed relative to the window, so put can use them directly as positions
      // in its own buffer.
      put(x - crop.left, y - crop.top, px);
    }
  }
}

}  // namespace

Rgb resize_catmull_rom(const Rgb& in, Size to) {
  // An equal size returns an unchanged copy without going through the filter.
  if (in.width == to.width && in.height == to.height) return in;
  Rgb out{to.width, to.height, std::vector<std::uint8_t>(std::size_t{to.width} * to.height * 3)};
  resample(in, to, {0, 0, to.width, to.height},
           [&](std::uint32_t x, std::uint32_t y, const std::uint8_t* px) {
             std::copy(px, px + 3, out.pixels.data() + (std::size_t{y} * to.width + x) * 3);
           });
  return out;
}

std::expected<std::vector<float>, std::string> pixel_values(const std::filesystem::path& path) {
  auto rgb = read_rgb(path);
  if (!rgb) return std::unexpected(rgb.error());
  const Size size = scaled_size(rgb->width, rgb->height);
  const Crop crop = centre_crop(size);
  // Zero is the normalised form of the mean colour, not of black. A window smaller than 512 sits
  // at the top left, with zeros to its right and below.
  std::vector<float> values(3 * kPlane, 0.0f);
  auto put = [&](std::uint32_t x, std::uint32_t y, const std::uint8_t* px) {
    for (int c = 0; c < 3; ++c) {
      const float v = static_cast<float>(px[c]) / 255.0f;
      // Stores channel by channel: channel 1, y 2, x 3 lands at 262144 + 1024 + 3 = 263171. A red
      // value of 255 becomes (1 - 0.48145467) / 0.26862955, about 1.93.
      values[c * kPlane + std::size_t{y} * kImageSide + x] = (v - kMean[c]) / kStd[c];
    }
  };
  if (size.width == rgb->width && size.height == rgb->height) {
    // Already 512 on the short side: resizing to the same size changes nothing.
    for (std::uint32_t y = 0; y < crop.height; ++y) {
      for (std::uint32_t x = 0; x < crop.width; ++x) {
        put(x, y,
            rgb->pixels.data() + (std::size_t{crop.top + y} * rgb->width + crop.left + x) * 3);
      }
    }
  } else {
    resample(*rgb, size, crop, put);
  }
  return values;
}

std::string label_text(std::string_view name, std::string_view description) {
  const std::string_view trimmed = text::trim_white_space(description);
  std::string out(name);
  if (!trimmed.empty()) {
    out += "；";
    out += trimmed;
  }
  return out;
}

std::expected<const Embedding*, std::string> image_embedding(VectorModel& model,
                                                             const std::string& key,
                                                             const std::filesystem::path& path) {
  // A hit returns without looking at path, so a file changed under the same key keeps its old
  // embedding. The pointer refers to the cache entry, which the model owns.
  if (auto it = model.image_cache.find(key); it != model.image_cache.end()) return &it->second;
  auto pixels = pixel_values(path);
  if (!pixels) return std::unexpected(pixels.error());
  // Each run of the session is given both inputs, so the picture is accompanied by the ids of an
  // empty text.
  auto ids32 = model.tokenizer.encode("", true);
  if (!ids32) return std::unexpected(ids32.error());
  const std::vector<std::int64_t> ids(ids32->begin(), ids32->end());
  const ort::Int64Input in{"input_ids", ids, {1, static_cast<std::int64_t>(ids.size())}};
  const ort::FloatInput px{"pixel_values", *pixels, {1, 3, kImageSide, kImageSide}};
  auto out = model.session->run(in, px, "l2norm_image_embeddings");
  if (!out) {
    if (out.error().kind == ort::RunError::Kind::kRun) {
      return std::unexpected("图像向量计算失败：" + out.error().text);
    }
    return std::unexpected(out.error().text);
  }
  // Only a successful run gets this far; a failure is not cached and the next call tries again.
  return &model.image_cache.emplace(key, std::move(*out)).first->second;
}

// Scores of 0.30 against 0.10 match. 0.30 against 0.30 does not, as the first comparison is
// strict, and 0.26 against 0.10 misses the threshold.
bool label_matches(float positive, float negative) {
  return negative < positive && kMatchThreshold <= positive;
}

std::expected<bool, std::string> match_label_by_vector(VectorModel& model,
                                                       std::span<const float> picture,
                                                       const LabelForMatch& label,
                                                       const std::vector<std::string>& positives,
                                                       const std::vector<std::string>& negatives) {
  // Looked up by id alone, so a changed name or description under the same id has no effect while
  // the entry exists.
  auto cached = model.text_cache.find(label.id);
  if (cached == model.text_cache.end()) {
    auto ids32 = model.tokenizer.encode(label_text(label.name, label.description), true);
    if (!ids32) return std::unexpected(ids32.error());
    std::vector<std::int64_t> ids(ids32->begin(), ids32->end());
    // Longer texts lose their tail; the shape below is taken from the shortened list.
    if (ids.size() > kMaxLabelIds) ids.resize(kMaxLabelIds);
    // The counterpart of the empty text in image_embedding: an all-zero picture fills the input
    // this run does not need.
    const std::vector<float> zeros(3 * kPlane, 0.0f);
    const ort::Int64Input in{"input_ids", ids, {1, static_cast<std::int64_t>(ids.size())}};
    const ort::FloatInput px{"pixel_values", zeros, {1, 3, kImageSide, kImageSide}};
    auto out = model.session->run(in, px, "l2norm_text_embeddings");
    if (!out) {
      if (out.error().kind == ort::RunError::Kind::kRun) {
        return std::unexpected("文本向量计算失败：" + out.error().text);
      }
      return std::unexpected(out.error().text);
    }
    cached = model.text_cache.emplace(label.id, std::move(*out)).first;
  }
  std::vector<const Embedding*> pos;
  std::vector<const Embedding*> neg;
  // All examples are resolved before any score is computed, so one missing id fails the whole
  // call.
  for (const auto* list : {&positives, &negatives}) {
    for (const std::string& id : *list) {
      auto it = model.image_cache.find(id);
      if (it == model.image_cache.end()) return std::unexpected("示例向量未预加载");
      (list == &positives ? pos : neg).push_back(&it->second);
    }
  }
  float positive = dot_product(picture, cached->second);
  for (const Embedding* e : pos) positive = nan_max(positive, dot_product(picture, *e));
  // Starting at 0 means negative examples with a similarity below 0 have no influence. With text
  // 0.20, a positive example at 0.35 and a negative one at 0.31, the comparison is 0.35 against
  // 0.31 and the label matches.
  float negative = 0.0f;
  for (const Embedding* e : neg) negative = nan_max(negative, dot_product(picture, *e));
  return label_matches(positive, negative);
}

}  // namespace qv::core::local_classification::vector
