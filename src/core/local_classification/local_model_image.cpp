/*
 * Turns an asset's stored thumbnail into the JPEG data URL that goes into a model request.
 * `load_asset_image_for_local_model` reads the path from the database and runs
 * `encode_thumbnail_data_url` on the blocking pool, which checks the location, decodes, scales and
 * encodes. The scaling in `resample_area_rgb` is split by axis: `axis_taps` works out the weights
 * once per axis, then they are applied along the rows and after that down the columns.
 */
#include "core/local_classification/local_model_image.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <span>
#include <system_error>
#include <vector>

#include "core/labels/cloud/judging_image.h"
#include "core/labels/results.h"
#include "media/picture_ops.h"
#include "support/base64.h"
#include "support/error_own_text.h"
#include "support/files.h"
#include "support/path_within.h"
#include "support/runtime.h"

namespace qv::core::local_classification {

namespace fs = std::filesystem;

namespace {

// The source pixels one target pixel takes along an axis, with their weights (summing to 1).
struct Taps {
  // `weights[k]` belongs to source pixel `first + k`, so the pixels taken are consecutive and
  // `first + weights.size()` must not exceed the source length.
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Both lengths must be non-zero; `resample_area_rgb` checks this before calling.
std::vector<Taps> axis_taps(std::uint32_t in, std::uint32_t out) {
  std::vector<Taps> taps(out);
  const double scale = static_cast<double>(in) / out;
  for (std::uint32_t i = 0; i < out; ++i) {
    Taps& t = taps[i];
    if (scale >= 1.0) {
      // Shrinking: the share of each source pixel inside [i·s, (i+1)·s).
      const double lo = i * scale;
      // Capped at `in`, because rounding in the product could put the last edge slightly beyond
      // the source.
      const double hi = std::min<double>((i + 1) * scale, in);
      t.first = static_cast<std::uint32_t>(lo);
      for (std::uint32_t j = t.first; j < in && j < hi; ++j) {
        // Going from 5 to 2 pixels, `scale` is 2.5: target 0 covers [0, 2.5) and takes pixels 0,
        // 1, 2 with weights 0.4, 0.4, 0.2; target 1 starts at pixel 2 with 0.2, 0.4, 0.4.
        const double cover = std::min<double>(j + 1, hi) - std::max<double>(j, lo);
        if (cover > 0) t.weights.push_back(static_cast<float>(cover / scale));
      }
    } else {
      // Growing: the two nearest source pixel centres, blended by distance.
      const double centre = (i + 0.5) * scale - 0.5;
      const double base = std::floor(centre);
      const float frac = static_cast<float>(centre - base);
      const auto clamp = [&](double v) {
        return static_cast<std::uint32_t>(std::clamp<double>(v, 0, in - 1));
      };
      const std::uint32_t a = clamp(base);
      const std::uint32_t b = clamp(base + 1);
      t.first = a;
      // At the borders both neighbours clamp to the same pixel, and a single weight keeps `first +
      // 1` from reading past the end. Going from 2 to 4 pixels, target 0 has centre -0.25 and
      // takes pixel 0 alone, while target 1 has centre 0.25 and blends 0.75 and 0.25.
      if (a == b) {
        t.weights = {1.0f};
      } else {
        t.weights = {1.0f - frac, frac};
      }
    }
  }
  return taps;
}

}  // namespace

// A 1024×768 picture has ratio 0.5 and becomes 512×384. For 10000×5 the ratio is 0.0512 and the
// height rounds to 0, which the lower bound lifts to 1.
media::ImageDimensions local_image_size(std::uint32_t width, std::uint32_t height) {
  const double r = std::min(static_cast<double>(kLocalImageSide) / width,
                            static_cast<double>(kLocalImageSide) / height);
  const auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max<long>(1, std::lround(v * r)));
  };
  return {side(width), side(height)};
}

std::expected<media::Picture, std::string> resample_area_rgb(const media::Picture& picture,
                                                             std::uint32_t width,
                                                             std::uint32_t height) {
  if (picture.empty() || width == 0 || height == 0) {
    return std::unexpected(std::string("the picture has no pixels"));
  }
  const std::uint32_t in_w = picture.width();
  const std::uint32_t in_h = picture.height();
  const auto across = axis_taps(in_w, width);
  const auto down = axis_taps(in_h, height);
  // Rows first: every source row shrunk or grown to the target width.
  std::vector<float> rows(static_cast<std::size_t>(in_h) * width * 3);
  // The line offsets below rely on three bytes per pixel with no padding between rows.
  const std::vector<std::uint8_t> source = media::rgb8_rows(picture);
  for (std::uint32_t y = 0; y < in_h; ++y) {
    const std::uint8_t* line = source.data() + static_cast<std::size_t>(y) * in_w * 3;
    float* out = rows.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0;
      const Taps& t = across[x];
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* px = line + static_cast<std::size_t>(t.first + k) * 3;
        r += px[0] * t.weights[k];
        g += px[1] * t.weights[k];
        b += px[2] * t.weights[k];
      }
      out[x * 3] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
  }
  // The second pass adds up whole weighted rows of the first pass. Those are still floats, so
  // rounding happens just once, at the end.
  const std::size_t row_floats = static_cast<std::size_t>(width) * 3;
  std::vector<float> sum(row_floats);
  auto built =
      media::Picture::build(width, height, 3, 8, [&](std::uint8_t* pixels, std::size_t row_bytes) {
        for (std::uint32_t y = 0; y < height; ++y) {
          const Taps& t = down[y];
          // The buffer is reused for each target row and would otherwise carry over the previous
          // row's sums.
          std::fill(sum.begin(), sum.end(), 0.0f);
          for (std::size_t k = 0; k < t.weights.size(); ++k) {
            const float* src = rows.data() + (t.first + k) * row_floats;
            const float w = t.weights[k];
            for (std::size_t i = 0; i < row_floats; ++i) sum[i] += src[i] * w;
          }
          // Advances by the `row_bytes` the picture reports, which need not equal `width * 3`.
          std::uint8_t* dst = pixels + row_bytes * y;
          for (std::size_t i = 0; i < row_floats; ++i) {
            // Adding 0.5 makes the truncating cast round to nearest: 99.6 becomes 100. The clamp
            // keeps 255.5 at 255, since converting an out-of-range float is undefined.
            dst[i] = static_cast<std::uint8_t>(std::clamp(sum[i] + 0.5f, 0.0f, 255.0f));
          }
        }
      });
  if (!built) return std::unexpected(error_own_text(built.error()));
  return std::move(*built);
}

std::expected<std::string, std::string> encode_thumbnail_data_url(const fs::path& thumb,
                                                                  const fs::path& library_root) {
  std::error_code ec;
  // Links and ".." are resolved in both paths before they are compared. `canonical` needs an
  // existing path, so a missing thumbnail already fails here.
  const fs::path canonical_thumb = fs::canonical(thumb, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec).display());
  const fs::path canonical_root = fs::canonical(library_root, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec).display());
  if (!files::path_within(canonical_root, canonical_thumb)) {
    return std::unexpected(std::string(labels::cloud::kOutsideLibrary));
  }
  if (!media::ensure_vips()) return std::unexpected(std::string(media::kVipsMissing));
  // Opens the resolved path, the same one the library check looked at.
  auto bytes = files::read_file_bytes(canonical_thumb);
  if (!bytes) return std::unexpected(error_own_text(bytes.error()));
  const media::DecodeLimits limits{kLocalMaxSide, kLocalMaxSide, kLocalMaxDecodeBytes};
  auto picture = media::decode_image_within(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), limits);
  if (!picture) return std::unexpected(error_own_text(picture.error()));
  const auto size = local_image_size(picture->width(), picture->height());
  auto scaled = resample_area_rgb(*picture, size.width, size.height);
  if (!scaled) return std::unexpected(std::move(scaled.error()));
  auto jpeg = media::encode_jpeg(*scaled, kLocalJpegQuality);
  if (!jpeg) return std::unexpected(error_own_text(jpeg.error()));
  return std::string(kDataUrlPrefix) + b64::encode(std::string_view(*jpeg));
}

boost::asio::awaitable<std::expected<std::string, std::string>> load_asset_image_for_local_model(
    db::Database& db, const assets::LibraryPaths& paths, std::string asset_id) {
  // The lambda refers to `asset_id`, which is taken by value and so lives in the coroutine frame
  // until the task is done; `db` must be kept alive by the caller.
  auto thumb = co_await run_blocking([&] { return labels::read_asset_thumb_path(db, asset_id); });
  if (!thumb) co_return std::unexpected(format_app_error(thumb.error()));
  // The outer layer is a database failure, the inner one an asset without a thumbnail.
  if (!*thumb) co_return std::unexpected(std::string(kNoThumbnail));
  fs::path file = **thumb;
  fs::path root = paths.root;
  // Named: GCC 12 may destroy a temporary inside a co_await expression twice.
  auto encode = [file = std::move(file), root = std::move(root)] {
    return encode_thumbnail_data_url(file, root);
  };
  // An exception from the blocking task, such as failed memory allocation, becomes an error text
  // like the other failures.
  try {
    auto task = run_blocking(std::move(encode));
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qv::core::local_classification
