/*
 * Resamples, flattens and JPEG-encodes pictures, using libvips for filtering and encoding and
 * plain pixel loops for conversion to 8-bit RGB. The libvips calls used here signal failure by a
 * non-zero code or a null image, and the message is then fetched from the library at once. Reduced
 * decoding opens the file a first time for its full size and then reopens it at a smaller scale.
 * The output of flatten_on_white has the form that encode_jpeg demands.
 */
#include "media/picture_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/vips_util.h"

namespace qv::media {

using detail::VipsImagePtr;

namespace detail {

// Width and height are scaled independently, so the aspect ratio is the caller's concern: 400 x
// 300 to 100 x 100 uses 0.25 across and about 0.333 down. The sides are passed to libvips only as
// scales, which is why the result is measured afterwards.
Result<VipsImagePtr> resize_exact(VipsImagePtr in, uint32_t width, uint32_t height) {
  VipsImage* out = nullptr;
  const double hscale = static_cast<double>(width) / in->Xsize;
  const double vscale = static_cast<double>(height) / in->Ysize;
  if (vips_resize(in.get(), &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3,
                  nullptr) != 0) {
    return fail(vips_media_error());
  }
  VipsImagePtr img(out);
  if (static_cast<uint32_t>(img->Xsize) == width && static_cast<uint32_t>(img->Ysize) == height) {
    return img;
  }
  // libvips derives its output size from the scale; a one-pixel disagreement in that rounding
  // is cropped off or filled by copying the edge.
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  // Cropping needs an image large enough on both sides; when either side came out short, the embed
  // branch supplies the missing edge.
  const int rc = img->Xsize >= w && img->Ysize >= h
                     ? vips_crop(img.get(), &out, 0, 0, w, h, nullptr)
                     : vips_embed(img.get(), &out, 0, 0, w, h, "extend", VIPS_EXTEND_COPY, nullptr);
  if (rc != 0) return fail(vips_media_error());
  return VipsImagePtr(out);
}

// Only borrows `ready`. The error is the bare library text, which encode_jpeg wraps in a media
// error.
std::expected<std::string, std::string> jpeg_buffer(VipsImage* ready, int quality) {
  void* buffer = nullptr;
  size_t length = 0;
  // libjpeg would subsample chroma by default, so the mode is set explicitly.
  if (vips_jpegsave_buffer(ready, &buffer, &length, "Q", quality, "subsample_mode",
                           VIPS_FOREIGN_SUBSAMPLE_OFF, "interlace", FALSE, "optimize_coding", FALSE,
                           "trellis_quant", FALSE, "overshoot_deringing", FALSE, "optimize_scans",
                           FALSE, "quant_table", 0, "strip", TRUE, nullptr) != 0) {
    return std::unexpected(take_vips_error());
  }
  // The buffer comes from GLib's allocator and must go back through g_free. It gets an owner
  // before the string is built, so it is released even if that copy throws.
  std::unique_ptr<void, decltype(&g_free)> owned(buffer, &g_free);
  return std::string(static_cast<const char*>(buffer), length);
}

}  // namespace detail

namespace {

// Adds a reference for the returned pointer, so the picture keeps its own.
VipsImagePtr share(const Picture& picture) {
  g_object_ref(picture.vips());
  return VipsImagePtr(picture.vips());
}

// Half away from zero, as the fit rule rounds.
uint32_t round_side(double v) {
  const double r = std::round(v);
  // Written as a negation so that NaN also becomes 1.
  if (!(r >= 1)) return 1;
  // Converting a double beyond the range of uint32_t is undefined, so large values are capped
  // first.
  if (r >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(r);
}

}  // namespace

// The smaller factor wins, so both sides fit: 4000 x 3000 into 1000 x 1000 takes 0.25 and gives
// 1000 x 750. Small pictures are enlarged: 100 x 50 into the same box becomes 1000 x 500.
ImageDimensions fit_size(uint32_t width, uint32_t height, uint32_t box_width, uint32_t box_height) {
  const double factor =
      std::min(static_cast<double>(box_width) / width, static_cast<double>(box_height) / height);
  return {round_side(width * factor), round_side(height * factor)};
}

Result<ReducedPicture> decode_image_file_reduced(const std::filesystem::path& path,
                                                 uint32_t min_longest_side) {
  detail::ImageInput input;
  input.path = &path;
  const ImageFormat format = QV_TRY(detail::detect_format(input));
  // Formats other than JPEG and WebP are decoded whole, so the full size is simply that of the
  // decoded picture.
  if (format != ImageFormat::Jpeg && format != ImageFormat::Webp) {
    Picture whole = QV_TRY(decode_image_file(path));
    const ImageDimensions full{whole.width(), whole.height()};
    return ReducedPicture{std::move(whole), full};
  }
  VipsImagePtr lazy = QV_TRY(detail::open_lazily(input, format, 1));
  // The full size has to be read here, because the next step takes `lazy` over and replaces it
  // with the reduced image.
  const ImageDimensions full{static_cast<uint32_t>(lazy->Xsize),
                             static_cast<uint32_t>(lazy->Ysize)};
  lazy = QV_TRY(detail::reopen_reduced(input, format, std::move(lazy), min_longest_side));
  VipsImagePtr ready = QV_TRY(detail::normalise(std::move(lazy)));
  // libvips evaluates pixels on demand; copying to memory runs the decoding now, so failures in it
  // surface here.
  VipsImage* mem = vips_image_copy_memory(ready.get());
  if (mem == nullptr) return fail(detail::vips_media_error());
  return ReducedPicture{Picture::adopt(mem), full};
}

Result<Picture> resize_picture(const Picture& picture, uint32_t width, uint32_t height) {
  if (picture.empty()) return fail(AppError::media("the picture has no pixels"));
  VipsImagePtr resized = QV_TRY(detail::resize_exact(share(picture), width, height));
  return detail::pull_on_this_thread(resized);
}

Result<Picture> flatten_on_white(const Picture& picture) {
  if (picture.empty()) return fail(AppError::media("the picture has no pixels"));
  VipsImage* image = picture.vips();
  const uint32_t w = picture.width(), h = picture.height();
  const int bands = picture.bands();
  const bool sixteen = picture.bits() == 16;
  const bool alpha = picture.has_alpha();
  const int colour_bands = alpha ? bands - 1 : bands;
  // Destination rows are located by `row_bytes`, the step given by the builder, and not by w * 3.
  return Picture::build(w, h, 3, 8, [&](uint8_t* pixels, size_t row_bytes) {
    for (uint32_t y = 0; y < h; ++y) {
      const auto* src = reinterpret_cast<const uint8_t*>(VIPS_IMAGE_ADDR(image, 0, y));
      uint8_t* dst = pixels + row_bytes * y;
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t s[4];
        for (int b = 0; b < bands; ++b) {
          if (sixteen) {
            uint16_t v;
            // Copying the two bytes avoids reading a uint16_t through a byte pointer, which would
            // break aliasing rules.
            std::memcpy(&v, src + (static_cast<size_t>(x) * bands + b) * 2, 2);
            // 65535 is 255 * 257, so dividing by 257 maps the full range: 32768 gives 32896 / 257
            // = 128.
            s[b] = (v + 128u) / 257u;  // nearest 8-bit value
          } else {
            s[b] = src[static_cast<size_t>(x) * bands + b];
          }
        }
        const uint32_t a = alpha ? s[bands - 1] : 255u;
        for (int c = 0; c < 3; ++c) {
          const uint32_t v = s[colour_bands == 1 ? 0 : c];
          // With v = 100 and a = 128 this is (12800 + 32385) / 255 = 177. Alpha 0 gives pure white
          // and alpha 255 leaves v unchanged.
          dst[x * 3 + c] = static_cast<uint8_t>((v * a + (255u - a) * 255u) / 255u);
        }
      }
    }
  });
}

std::vector<uint8_t> rgb8_rows(const Picture& picture) {
  if (picture.empty()) return {};
  VipsImage* image = picture.vips();
  const uint32_t w = picture.width(), h = picture.height();
  const int bands = picture.bands();
  const bool sixteen = picture.bits() == 16;
  const int colour_bands = picture.has_alpha() ? bands - 1 : bands;
  // The cast comes first so that the whole product is computed in size_t and not in 32 bits.
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    const auto* src = reinterpret_cast<const uint8_t*>(VIPS_IMAGE_ADDR(image, 0, y));
    uint8_t* dst = out.data() + static_cast<size_t>(w) * 3 * y;
    // Rows of 8-bit RGB already have the output layout and are copied whole; the other layouts go
    // sample by sample.
    if (!sixteen && bands == 3) {
      std::memcpy(dst, src, static_cast<size_t>(w) * 3);
      continue;
    }
    for (uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int b = colour_bands == 1 ? 0 : c;
        if (sixteen) {
          uint16_t v;
          std::memcpy(&v, src + (static_cast<size_t>(x) * bands + b) * 2, 2);
          dst[x * 3 + c] = static_cast<uint8_t>((v + 128u) / 257u);
        } else {
          dst[x * 3 + c] = src[static_cast<size_t>(x) * bands + b];
        }
      }
    }
  }
  return out;
}

Result<std::string> encode_jpeg(const Picture& rgb, int quality) {
  if (rgb.empty() || rgb.bands() != 3 || rgb.bits() != 8) {
    return fail(AppError::media("JPEG encoding needs an 8-bit RGB picture"));
  }
  VipsImage* out = nullptr;
  // The copy only changes how the image is labelled, marking the samples as sRGB for the encoder;
  // the pixel values stay the same.
  if (vips_copy(rgb.vips(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return fail(detail::vips_media_error());
  }
  VipsImagePtr ready(out);
  auto jpeg = detail::jpeg_buffer(ready.get(), quality);
  if (!jpeg) return fail(AppError::media(std::move(jpeg).error()));
  return std::move(*jpeg);
}

}  // namespace qv::media
