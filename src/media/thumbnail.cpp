#include "media/thumbnail.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "media/vips_util.h"
#include "support/files.h"

namespace qv::media {

using detail::ImageInput;
using detail::VipsImagePtr;

namespace {

// Rounds half away from zero and saturates into 0..UINT32_MAX, as a float-to-unsigned cast
// that saturates would.
uint32_t round_to_u32(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(r);
}

// `out` by reference: it is read only after the operation in the first argument ran.
Result<VipsImagePtr> vips_step(int rc, VipsImage*& out) {
  if (rc != 0) return fail(detail::vips_media_error());
  return VipsImagePtr(out);
}

// Alpha dropped, scaled to `target`, 8-bit three-band sRGB. Lazy.
Result<VipsImagePtr> thumbnail_pixels(VipsImagePtr img, ThumbnailSize target) {
  VipsImage* out = nullptr;
  if (img->Bands == 2 || img->Bands == 4) {
    img =
        QV_TRY(vips_step(vips_extract_band(img.get(), &out, 0, "n", img->Bands - 1, nullptr), out));
  }
  if (static_cast<uint32_t>(img->Xsize) != target.width ||
      static_cast<uint32_t>(img->Ysize) != target.height) {
    img = QV_TRY(detail::resize_exact(std::move(img), target.width, target.height));
  }
  if (img->BandFmt == VIPS_FORMAT_USHORT) {
    // v / 257 rounded: 65535 maps to 255 exactly.
    img = QV_TRY(
        vips_step(vips_linear1(img.get(), &out, 1.0 / 257.0, 0.5, "uchar", TRUE, nullptr), out));
  }
  if (img->Bands == 1) {
    VipsImage* grey[3] = {img.get(), img.get(), img.get()};
    img = QV_TRY(vips_step(vips_bandjoin(grey, &out, 3, nullptr), out));
  }
  return vips_step(vips_copy(img.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr),
                   out);
}

AppError save_error(std::string_view text) {
  return AppError::media(fmt::format("save thumb: {}", text));
}

Result<void> create_parent(files::FileEnv& env, const std::filesystem::path& dest) {
  const auto parent = dest.parent_path();
  if (parent.empty()) return {};
  return files::create_folders(env, parent);
}

Result<std::string> encode_jpeg(const VipsImagePtr& ready) {
  auto jpeg = detail::jpeg_buffer(ready.get(), 75);
  if (!jpeg) return fail(save_error(jpeg.error()));
  return std::move(*jpeg);
}

// Computes `pixels` (prefixing a failure with `pixel_error_prefix`), then encodes and writes.
Result<void> encode_and_write(files::FileEnv& env, VipsImagePtr pixels,
                              const std::filesystem::path& dest,
                              std::string_view pixel_error_prefix) {
  VipsImage* mem = vips_image_copy_memory(pixels.get());
  if (mem == nullptr) return fail(detail::vips_media_error(pixel_error_prefix));
  VipsImagePtr ready(mem);
  pixels.reset();
  QV_TRY(create_parent(env, dest));
  const std::string jpeg = QV_TRY(encode_jpeg(ready));
  return write_thumbnail(env, jpeg, dest);
}

// The power-of-two reduction a JPEG or WebP decoder may apply while leaving at least twice
// the target size for the Lanczos step.
int load_shrink(uint32_t width, uint32_t height, ThumbnailSize target) {
  const double factor = std::min(static_cast<double>(width) / target.width,
                                 static_cast<double>(height) / target.height);
  if (factor >= 16) return 8;
  if (factor >= 8) return 4;
  if (factor >= 4) return 2;
  return 1;
}

AppError with_prefix(const AppError& e, std::string_view prefix) {
  if (e.kind() != AppError::Kind::Media) return e;
  return AppError::media(std::string(prefix) + e.text());
}

// The input opened for one pass, reduced on load (JPEG, WebP) where that still leaves twice the
// thumbnail; `full` gets the size of the whole picture. Not for BMP.
Result<VipsImagePtr> open_reduced(const ImageInput& input, ImageFormat format,
                                  ThumbnailSize& full) {
  VipsImagePtr image = QV_TRY(detail::open_lazily(input, format, 1));
  full = {static_cast<uint32_t>(image->Xsize), static_cast<uint32_t>(image->Ysize)};
  const ThumbnailSize target = thumbnail_size(full.width, full.height, kThumbnailMaxSide);
  if (format == ImageFormat::Jpeg || format == ImageFormat::Webp) {
    if (const int shrink = load_shrink(full.width, full.height, target); shrink > 1) {
      image.reset();
      return detail::open_lazily(input, format, shrink);
    }
  }
  return image;
}

}  // namespace

std::filesystem::path thumbnail_path_for_id(const std::filesystem::path& thumbs_dir,
                                            std::string_view asset_id) {
  // Two characters, not two bytes: step over UTF-8 continuation bytes.
  size_t end = 0;
  for (int chars = 0; chars < 2 && end < asset_id.size(); ++chars) {
    ++end;
    while (end < asset_id.size() && (static_cast<unsigned char>(asset_id[end]) & 0xC0) == 0x80) {
      ++end;
    }
  }
  return thumbs_dir / std::string(asset_id.substr(0, end)) / (std::string(asset_id) + ".jpg");
}

ThumbnailSize thumbnail_size(uint32_t width, uint32_t height, uint32_t max_side) {
  const uint32_t m = std::max(width, height);
  uint32_t fw = width, fh = height;
  if (m > max_side) {
    const float s = static_cast<float>(max_side) / static_cast<float>(m);
    fw = std::max(1u, round_to_u32(std::round(static_cast<float>(width) * s)));
    fh = std::max(1u, round_to_u32(std::round(static_cast<float>(height) * s)));
  }
  if (fw == width && fh == height) return {width, height};
  const double r = std::min(static_cast<double>(fw) / width, static_cast<double>(fh) / height);
  return {std::max(1u, round_to_u32(width * r)), std::max(1u, round_to_u32(height * r))};
}

Result<void> save_thumbnail(files::FileEnv& env, const Picture& picture,
                            const std::filesystem::path& dest, uint32_t max_side) {
  if (picture.empty()) {
    QV_TRY(create_parent(env, dest));
    return fail(save_error("the picture has no pixels"));
  }
  const ThumbnailSize target = thumbnail_size(picture.width(), picture.height(), max_side);
  g_object_ref(picture.vips());
  VipsImagePtr source(picture.vips());
  auto pixels = thumbnail_pixels(std::move(source), target);
  if (!pixels) {
    QV_TRY(create_parent(env, dest));
    return fail(with_prefix(pixels.error(), "save thumb: "));
  }
  return encode_and_write(env, std::move(*pixels), dest, "save thumb: ");
}

Result<void> decode_for_thumbnail(files::FileEnv& env, const std::filesystem::path& source,
                                  const std::filesystem::path& dest) {
  constexpr std::string_view kDecode = "decode: ";
  ImageInput input;
  input.path = &source;
  auto format = detail::detect_format(input);
  if (!format) return fail(with_prefix(format.error(), kDecode));
  if (*format == ImageFormat::Bmp) {
    auto picture = detail::decode_bmp_input(input);
    if (!picture) return fail(with_prefix(picture.error(), kDecode));
    return save_thumbnail(env, *picture, dest, kThumbnailMaxSide);
  }

  ThumbnailSize full;
  auto image = open_reduced(input, *format, full);
  if (!image) return fail(with_prefix(image.error(), kDecode));
  auto normal = detail::normalise(std::move(*image));
  if (!normal) return fail(with_prefix(normal.error(), kDecode));
  auto pixels = thumbnail_pixels(std::move(*normal),
                                 thumbnail_size(full.width, full.height, kThumbnailMaxSide));
  if (!pixels) return fail(with_prefix(pixels.error(), kDecode));
  return encode_and_write(env, std::move(*pixels), dest, kDecode);
}

Result<ThumbnailSource> decode_thumbnail_source(const std::filesystem::path& path,
                                                const DecodeReserve& reserve) {
  ImageInput input;
  input.path = &path;
  const ImageFormat format = QV_TRY(detail::detect_format(input));
  ThumbnailSource out;
  if (format == ImageFormat::Bmp) {
    // BMP is read whole by its own reader; its size is only known once it is in memory.
    out.picture = QV_TRY(detail::decode_bmp_input(input));
    out.full_width = out.picture.width();
    out.full_height = out.picture.height();
    if (reserve) {
      out.reservation = reserve(uint64_t{out.picture.width()} * out.picture.height() *
                                out.picture.bands() * (out.picture.bits() / 8));
    }
    return out;
  }
  ThumbnailSize full;
  VipsImagePtr lazy = QV_TRY(open_reduced(input, format, full));
  VipsImagePtr ready = QV_TRY(detail::normalise(std::move(lazy)));
  // Formats without a reduced decode are shrunk by the same factor while their rows stream in,
  // so no full-size copy of a large PNG is ever held.
  const int shrink = load_shrink(full.width, full.height,
                                 thumbnail_size(full.width, full.height, kThumbnailMaxSide));
  if (shrink > 1 && format != ImageFormat::Jpeg && format != ImageFormat::Webp) {
    VipsImage* out = nullptr;
    ready = QV_TRY(vips_step(vips_shrink(ready.get(), &out, shrink, shrink, nullptr), out));
  }
  if (reserve) {
    out.reservation = reserve(static_cast<uint64_t>(VIPS_IMAGE_SIZEOF_LINE(ready.get())) *
                              static_cast<uint64_t>(ready->Ysize));
  }
  out.picture = QV_TRY(detail::pull_on_this_thread(ready));
  out.full_width = full.width;
  out.full_height = full.height;
  return out;
}

Result<std::string> encode_thumbnail(const ThumbnailSource& source) {
  if (source.picture.empty()) return fail(save_error("the picture has no pixels"));
  g_object_ref(source.picture.vips());
  VipsImagePtr image(source.picture.vips());
  auto pixels = thumbnail_pixels(
      std::move(image), thumbnail_size(source.full_width, source.full_height, kThumbnailMaxSide));
  if (!pixels) return fail(with_prefix(pixels.error(), "save thumb: "));
  auto small = detail::pull_on_this_thread(*pixels);
  if (!small) return fail(with_prefix(small.error(), "save thumb: "));
  // The pulled picture is plain 8-bit RGB; only its meaning needs restating for the encoder.
  VipsImage* out = nullptr;
  const VipsImagePtr ready = QV_TRY(vips_step(
      vips_copy(small->vips(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), out));
  return encode_jpeg(ready);
}

Result<void> write_thumbnail(files::FileEnv& env, std::string_view jpeg,
                             const std::filesystem::path& dest) {
  QV_TRY(create_parent(env, dest));
  // Written beside `dest` and renamed into place: a failed write never leaves a partial JPEG
  // that ingest would then record.
  auto written = files::atomic_write_file_unique_tmp(env, dest, jpeg);
  if (!written) {
    const AppError& e = written.error();
    return fail(
        save_error(e.io_error() != nullptr ? e.io_error()->display() : format_app_error(e)));
  }
  return {};
}

std::vector<uint8_t> shell_thumbnail_pixels(std::span<const uint8_t> bgrx) {
  const size_t pixels = bgrx.size() / 4;
  std::vector<uint8_t> rgb(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) {
    rgb[i * 3] = bgrx[i * 4 + 2];
    rgb[i * 3 + 1] = bgrx[i * 4 + 1];
    rgb[i * 3 + 2] = bgrx[i * 4];
  }
  return rgb;
}

}  // namespace qv::media
