/*
 * Turns encoded images into pixel rows in memory, and pictures back into PNG. The content
 * signature picks the decoder, with the file extension as a fallback; BMP goes to its own reader
 * and the other formats to libvips. A libvips image is first opened lazily, so its size can be
 * checked from the header, then optionally reopened smaller, brought to plain 8 or 16 bit samples,
 * and only then rendered into memory. The resulting Picture shares ownership of that memory and
 * caches its address and row length. ensure_vips() has to succeed before libvips is used. Decoding
 * failures come back as errors, while failed turns and mirrors are logged and leave the picture as
 * it was.
 */
#include "media/image.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "media/bmp.h"
#include "media/upright_reduced.h"
#include "media/vips_loader.h"
#include "media/vips_util.h"
#include "support/files.h"
#include "support/unique_fd.h"

namespace qv::media {

using detail::GObjectUnref;
using detail::ImageInput;
using detail::VipsImagePtr;
using detail::VipsSourcePtr;

namespace {

// The descriptor closes with the last shared owner, and O_CLOEXEC keeps it out of programs started
// meanwhile. The errno value is kept in the error, so callers can tell a file problem from a
// decoding one.
Result<std::shared_ptr<UniqueFd>> open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io_errno(errno));
  return std::make_shared<UniqueFd>(fd);
}

// Reads up to `count` bytes at `offset`; fewer only at the end of the file.
Result<std::vector<uint8_t>> read_at(int fd, uint64_t offset, size_t count) {
  // The full count is allocated before reading, so a count taken from a file header must have been
  // checked first. The buffer then shrinks to what was really read.
  std::vector<uint8_t> out(count);
  out.resize(QV_TRY(files::pread_up_to(fd, out.data(), count, static_cast<off_t>(offset))));
  return out;
}

bool starts_with(std::span<const uint8_t> b, size_t at, std::string_view magic) {
  // The length test comes first, so input shorter than the signature is a plain mismatch and
  // memcmp stays within the span.
  return b.size() >= at + magic.size() &&
         std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

Result<VipsSourcePtr> make_source(const ImageInput& input) {
  if (!ensure_vips()) return fail(AppError::media(kVipsMissing));
  VipsSource* source = nullptr;
  if (input.path != nullptr) {
    auto fd = QV_TRY(open_read(*input.path));
    source = vips_source_new_from_descriptor(fd->get());  // keeps its own duplicate
  } else {
    // libvips does not copy this memory: input.bytes must stay alive and unchanged until the
    // lazily opened image has been rendered or dropped.
    source = vips_source_new_from_memory(input.bytes.data(), input.bytes.size());
  }
  if (source == nullptr) return fail(detail::vips_media_error());
  return VipsSourcePtr(source);
}

const char* format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::Jpeg:
      return "JPEG";
    case ImageFormat::Png:
      return "PNG";
    case ImageFormat::Gif:
      return "GIF";
    case ImageFormat::Webp:
      return "WebP";
    case ImageFormat::Bmp:
      return "BMP";
    default:
      return "unknown";
  }
}

}  // namespace

bool ensure_vips() {
  static std::once_flag once;
  static bool loaded = false;
  // Concurrent first callers wait here until the one run is over. A failed load is remembered too,
  // so later calls return false without another try.
  std::call_once(once, [] {
    std::string why;
    if (!load_vips(&why)) {
      spdlog::error("libvips could not be loaded: {}", why);
      return;
    }
    loaded = true;
    if (vips_init("quorvelle") != 0) {
      spdlog::error("libvips start failed: {}", take_vips_error());
      return;
    }
    // We pick each loader by name; this keeps the generic sniffing closed to the risky ones
    // (ImageMagick, PDF, SVG, ...) too, should anything ever go through it.
    vips_block_untrusted_set(TRUE);
    // Without an operation cache libvips holds on to no finished operations, so an image's memory
    // goes when its last reference does.
    vips_cache_set_max(0);
    // libvips warns about damaged files on standard error; the worker modes must keep that
    // stream to their one-line messages, so its warnings go to our log instead.
    g_log_set_handler(
        "VIPS",
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
          spdlog::debug("libvips: {}", message != nullptr ? message : "");
        },
        nullptr);
  });
  return loaded;
}

// Reading the buffer also empties it, so call this once per failure and keep the text. The lines
// are joined into one: "a\nb\n" becomes "a; b".
std::string take_vips_error() {
  char* raw = vips_error_buffer_copy();
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
    text.replace(at, 1, "; ");
  }
  return text;
}

// ---- Picture ------------------------------------------------------------------------------

Picture::Picture(std::shared_ptr<_VipsImage> image) : image_(std::move(image)) {
  // The image must already lie in memory, because the pixel address is taken once and kept. It
  // stays valid for as long as image_ holds its reference.
  VipsImage* img = image_.get();
  data_ = static_cast<const uint8_t*>(VIPS_IMAGE_ADDR(img, 0, 0));
  row_bytes_ = VIPS_IMAGE_SIZEOF_LINE(img);
}

// Takes over the caller's reference in any case, also when it fails; the caller must not release
// the image afterwards. A lazy image is computed here, so decoding errors can surface at this
// point, as a log line and an empty picture.
Picture Picture::adopt(_VipsImage* image) {
  if (image == nullptr) return {};
  VipsImagePtr owned(image);
  VipsImage* mem = vips_image_copy_memory(owned.get());
  if (mem == nullptr) {
    spdlog::warn("picture could not be brought into memory: {}", take_vips_error());
    return {};
  }
  return Picture(std::shared_ptr<VipsImage>(mem, GObjectUnref{}));
}

// Allocates the image and lets `fill` write the rows straight into it, which saves a second
// buffer. `fill` gets the first row's address and the distance between rows, and must write all
// rows itself. It has no return value, so a caller whose filling can fail has to record that on
// its own, as pull_on_this_thread does.
Result<Picture> Picture::build(uint32_t width, uint32_t height, int bands, int bits,
                               const std::function<void(uint8_t*, size_t)>& fill) {
  if (bands < 1 || bands > 4 || (bits != 8 && bits != 16)) {
    return fail(AppError::media("unsupported pixel layout"));
  }
  // A size of zero is a success with an empty picture, not an error.
  if (width == 0 || height == 0) return Picture{};
  QV_TRY(check_decode_allowance(width, height, bands, bits / 8));
  if (!ensure_vips()) return fail(AppError::media(kVipsMissing));
  VipsImagePtr img(vips_image_new_memory());
  // One band is grey and two are grey with alpha; three and four are RGB without and with alpha.
  const bool grey = bands <= 2;
  vips_image_init_fields(img.get(), static_cast<int>(width), static_cast<int>(height), bands,
                         bits == 8 ? VIPS_FORMAT_UCHAR : VIPS_FORMAT_USHORT, VIPS_CODING_NONE,
                         bits == 8
                             ? (grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB)
                             : (grey ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16),
                         1.0, 1.0);
  // This allocates the pixel memory, so the address passed to `fill` exists only after it.
  if (vips_image_write_prepare(img.get()) != 0) return fail(detail::vips_media_error());
  fill(VIPS_IMAGE_ADDR(img.get(), 0, 0), VIPS_IMAGE_SIZEOF_LINE(img.get()));
  return Picture(std::shared_ptr<VipsImage>(img.release(), GObjectUnref{}));
}

Result<Picture> Picture::from_pixels(uint32_t width, uint32_t height, int bands, int bits,
                                     std::span<const uint8_t> bytes) {
  const uint64_t row = uint64_t{width} * static_cast<uint64_t>(bands) * (bits / 8);
  if (bits != 8 && bits != 16) return fail(AppError::media("unsupported pixel layout"));
  // The buffer must be tightly packed and match exactly, since the copy below trusts this size. A
  // 2 x 2 picture with 3 bands of 8 bits needs rows of 6 bytes and 12 bytes in total.
  if (row * height != bytes.size()) {
    return fail(AppError::media("pixel buffer does not match the picture size"));
  }
  return build(width, height, bands, bits, [&](uint8_t* out, size_t row_bytes) {
    for (uint32_t y = 0; y < height; ++y)
      std::memcpy(out + row_bytes * y, bytes.data() + row * y, row);
  });
}

uint32_t Picture::width() const { return image_ ? static_cast<uint32_t>(image_->Xsize) : 0; }
uint32_t Picture::height() const { return image_ ? static_cast<uint32_t>(image_->Ysize) : 0; }
int Picture::bands() const { return image_ ? image_->Bands : 0; }
// An empty picture reports 8 bits.
int Picture::bits() const { return image_ && image_->BandFmt == VIPS_FORMAT_USHORT ? 16 : 8; }

// There is no range check: y must be below height(), and an empty picture has no rows to ask for.
const uint8_t* Picture::row(uint32_t y) const { return data_ + row_bytes_ * y; }

uint32_t Picture::sample(uint32_t x, uint32_t y, int channel) const {
  // The index counts samples, not bytes, so 16-bit data doubles it below. The memcpy reads the
  // value in the machine's byte order without needing an aligned address.
  const size_t index = size_t{x} * static_cast<size_t>(bands()) + static_cast<size_t>(channel);
  if (bits() == 16) {
    uint16_t v;
    std::memcpy(&v, row(y) + index * 2, 2);
    return v;
  }
  return row(y)[index];
}

Picture::Rgb8 Picture::rgb8(uint32_t x, uint32_t y) const {
  const auto to8 = [this](uint32_t v) -> uint8_t {
    // Scales 0..65535 to 0..255 with rounding, as 65535 is 255 * 257: 65535 gives 255, 128 gives 0
    // and 129 gives 1.
    return bits() == 16 ? static_cast<uint8_t>((v + 128) / 257) : static_cast<uint8_t>(v);
  };
  // Grey has a single colour sample, which is repeated for all three channels; reading channels 1
  // and 2 would hit alpha or the next pixel. Alpha is ignored in both cases.
  if (is_grey()) {
    uint8_t g = to8(sample(x, y, 0));
    return {g, g, g};
  }
  return {to8(sample(x, y, 0)), to8(sample(x, y, 1)), to8(sample(x, y, 2))};
}

// ---- formats and limits -------------------------------------------------------------------

ImageFormat sniff_image_format(std::span<const uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::Jpeg;
  if (starts_with(b, 0, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(b, 0, "GIF87a") || starts_with(b, 0, "GIF89a")) return ImageFormat::Gif;
  if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return ImageFormat::Webp;
  if (starts_with(b, 0, "BM")) return ImageFormat::Bmp;
  // These are recognised only to be refused: Other stops detect_format from trusting the
  // extension, so a TIFF named .png is still turned away. Signatures containing a zero byte need
  // their explicit length, because a string_view made from the bare literal would end at that
  // byte.
  static constexpr std::array<std::string_view, 9> kOthers = {std::string_view("II*\0", 4),
                                                              std::string_view("MM\0*", 4),
                                                              std::string_view("\0\0\1\0", 4),
                                                              "8BPS",
                                                              "qoif",
                                                              "#?RADIANCE",
                                                              "farbfeld",
                                                              "\x76\x2f\x31\x01",
                                                              "DDS "};
  for (auto magic : kOthers) {
    if (starts_with(b, 0, magic)) return ImageFormat::Other;
  }
  if (starts_with(b, 4, "ftyp")) return ImageFormat::Other;  // HEIF, AVIF
  return ImageFormat::Unknown;
}

// Expects the extension without its dot; ".png" gives Unknown.
ImageFormat image_format_from_extension(std::string_view ext) {
  std::string e(ext);
  std::transform(e.begin(), e.end(), e.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (e == "jpg" || e == "jpeg" || e == "jpe" || e == "jfif") return ImageFormat::Jpeg;
  if (e == "png") return ImageFormat::Png;
  if (e == "gif") return ImageFormat::Gif;
  if (e == "webp") return ImageFormat::Webp;
  if (e == "bmp" || e == "dib") return ImageFormat::Bmp;
  return ImageFormat::Unknown;
}

Result<void> check_decode_allowance(uint64_t width, uint64_t height, int bands,
                                    int bytes_per_sample) {
  // The byte count is that of the decoded samples: 16384 x 8192 with 4 bands of 8 bits is exactly
  // 512 MiB and passes, while the same picture in 16 bits is refused.
  if (!within_decode_allowance(width, height, static_cast<uint64_t>(bands),
                               static_cast<uint64_t>(bytes_per_sample))) {
    return fail(AppError::media(fmt::format("image too large to decode: {}x{}", width, height)));
  }
  return {};
}

// ---- decoding -----------------------------------------------------------------------------

namespace detail {

// Taking the text empties libvips' buffer, so the next failure does not repeat this one's message.
AppError vips_media_error(std::string_view prefix) {
  std::string text = take_vips_error();
  if (text.empty()) text = "unknown decoder error";
  return AppError::media(std::string(prefix) + text);
}

// Renders a lazy image strip by strip through a region on the calling thread. The image should
// already have been normalised: build() refuses more than 4 bands, and any sample format other
// than USHORT is taken as 8 bits.
Result<Picture> pull_on_this_thread(const VipsImagePtr& image) {
  std::unique_ptr<VipsRegion, GObjectUnref> region(vips_region_new(image.get()));
  if (!region) return fail(vips_media_error());
  const int width = image->Xsize, height = image->Ysize;
  const int bits = image->BandFmt == VIPS_FORMAT_USHORT ? 16 : 8;
  constexpr int kStripRows = 64;
  Result<void> pulled;
  auto picture =
      Picture::build(static_cast<uint32_t>(width), static_cast<uint32_t>(height), image->Bands,
                     bits, [&](uint8_t* pixels, size_t row_bytes) {
                       // Strips run from top to bottom, as a sequentially opened image requires. A
                       // height of 150 gives strips of 64, 64 and 22 rows.
                       for (int top = 0; top < height; top += kStripRows) {
                         VipsRect strip{0, top, width, std::min(kStripRows, height - top)};
                         if (vips_region_prepare(region.get(), &strip) != 0) {
                           pulled = fail(vips_media_error());
                           return;
                         }
                         for (int y = strip.top; y < strip.top + strip.height; ++y) {
                           std::memcpy(pixels + row_bytes * static_cast<size_t>(y),
                                       VIPS_REGION_ADDR(region.get(), 0, y), row_bytes);
                         }
                       }
                     });
  // Checked before the picture is returned: after a failed strip build() still reports success,
  // with rows left unfilled. If build() itself fails, `pulled` is untouched and its error goes out
  // with `picture`.
  QV_TRY(pulled);
  return picture;
}

// A path takes precedence over both bytes and hint. The content decides first, and the extension
// is asked only when no signature matches, so a JPEG named .png is still decoded as JPEG.
Result<ImageFormat> detect_format(const ImageInput& input) {
  std::span<const uint8_t> head = input.bytes;
  std::vector<uint8_t> file_head;
  std::string ext(input.extension_hint);
  if (input.path != nullptr) {
    auto fd = QV_TRY(open_read(*input.path));
    // 32 bytes are enough for all signatures; the furthest reaching one, WebP, ends at byte 12.
    file_head = QV_TRY(read_at(fd->get(), 0, 32));
    head = file_head;
    ext = input.path->extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  }
  ImageFormat f = sniff_image_format(head);
  if (f == ImageFormat::Unknown) f = image_format_from_extension(ext);
  if (f == ImageFormat::Unknown || f == ImageFormat::Other) {
    return fail(AppError::media("unsupported image format"));
  }
  return f;
}

// Only the header is read here; pixels are decoded when the returned image is pulled. `shrink`
// takes effect for JPEG and WebP and is ignored for PNG and GIF.
Result<VipsImagePtr> open_lazily(const ImageInput& input, ImageFormat format, int shrink) {
  VipsSourcePtr source = QV_TRY(make_source(input));
  VipsImage* raw = nullptr;
  int rc = -1;
  const auto common = [](auto loader, VipsSource* s, VipsImage** out, auto... extra) {
    // Sequential access means the rows can be read once, from top to bottom, which spares libvips
    // a full decode up front. The fail_on level turns damaged data into an error rather than a
    // partly filled picture.
    return loader(s, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR, extra...,
                  nullptr);
  };
  switch (format) {
    case ImageFormat::Jpeg:
      rc = shrink > 1 ? common(vips_jpegload_source, source.get(), &raw, "shrink", shrink)
                      : common(vips_jpegload_source, source.get(), &raw);
      break;
    case ImageFormat::Png:
      rc = common(vips_pngload_source, source.get(), &raw);
      break;
    case ImageFormat::Gif:
      rc = common(vips_gifload_source, source.get(), &raw);
      break;
    case ImageFormat::Webp:
      // WebP takes a factor instead of a divisor: a shrink of 4 becomes a scale of 0.25.
      rc = shrink > 1 ? common(vips_webpload_source, source.get(), &raw, "scale", 1.0 / shrink)
                      : common(vips_webpload_source, source.get(), &raw);
      break;
    default:
      return fail(AppError::media(fmt::format("no lazy loader for {}", format_name(format))));
  }
  if (rc != 0) return fail(vips_media_error());
  VipsImagePtr image(raw);
  // The size is known but no pixel has been decoded yet, so an oversized image is refused before
  // it costs memory.
  QV_TRY(check_decode_allowance(static_cast<uint64_t>(raw->Xsize),
                                static_cast<uint64_t>(raw->Ysize), raw->Bands,
                                static_cast<int>(VIPS_IMAGE_SIZEOF_ELEMENT(raw))));
  return image;
}

// Reopens the image at the strongest reduction by 2, 4 or 8 whose longest side still reaches the
// wanted one. With 4000 pixels and 900 wanted, 2000 and 1000 are enough but 500 is not, so shrink
// ends at 4. Using the longest side makes the choice independent of a later quarter turn.
Result<VipsImagePtr> reopen_reduced(const ImageInput& input, ImageFormat format, VipsImagePtr lazy,
                                    uint32_t min_longest_side) {
  if (format != ImageFormat::Jpeg && format != ImageFormat::Webp) return lazy;
  const auto longest = static_cast<uint32_t>(std::max(lazy->Xsize, lazy->Ysize));
  int shrink = 1;
  while (shrink < 8 && longest / static_cast<uint32_t>(shrink * 2) >= min_longest_side) shrink *= 2;
  if (shrink == 1) return lazy;
  // The first decoder is released before the second is opened, so the two do not hold resources at
  // the same time.
  lazy.reset();
  return open_lazily(input, format, shrink);
}

Result<Picture> decode_bmp_input(const ImageInput& input) {
  if (input.path == nullptr) return decode_bmp(input.bytes);
  auto fd = QV_TRY(open_read(*input.path));
  // Headers first: the allowance is checked before the pixel rows are read into memory.
  std::vector<uint8_t> head = QV_TRY(read_at(fd->get(), 0, 64 * 1024));
  const BmpLayout layout = QV_TRY(read_bmp_layout(head));
  // A small file is already complete in `head`. Otherwise reading starts again at byte 0, because
  // the layout's offsets count from the start of the file, and stops at the last row, so trailing
  // data is not loaded. A file cut short simply gives a smaller buffer to decode_bmp.
  if (layout.required_bytes <= head.size()) return decode_bmp(head);
  std::vector<uint8_t> all = QV_TRY(read_at(fd->get(), 0, layout.required_bytes));
  return decode_bmp(all);
}

// Brings a lazy image to what Picture can hold: uncoded, 8 or 16 bit unsigned, at most 4 bands.
// The steps only extend the pipeline, and each new image keeps its input alive, so resetting
// `image` is fine. Packed pixels must be unpacked first, and bands are cut last so that the colour
// conversion still sees all of them.
Result<VipsImagePtr> normalise(VipsImagePtr image) {
  VipsImage* out = nullptr;
  if (image->Coding != VIPS_CODING_NONE) {
    if (vips_image_decode(image.get(), &out) != 0) return fail(vips_media_error());
    image.reset(out);
  }
  const VipsInterpretation interp = vips_image_get_interpretation(image.get());
  const bool plain_format =
      image->BandFmt == VIPS_FORMAT_UCHAR || image->BandFmt == VIPS_FORMAT_USHORT;
  const bool plain_space =
      interp == VIPS_INTERPRETATION_sRGB || interp == VIPS_INTERPRETATION_B_W ||
      interp == VIPS_INTERPRETATION_RGB16 || interp == VIPS_INTERPRETATION_GREY16 ||
      interp == VIPS_INTERPRETATION_MULTIBAND;
  if (!plain_space || !plain_format) {
    // 16-bit input keeps its depth by going to RGB16; everything else goes to 8-bit sRGB, CMYK
    // included.
    const bool sixteen = image->BandFmt == VIPS_FORMAT_USHORT;
    VipsInterpretation target = sixteen ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB;
    if (vips_colourspace(image.get(), &out, target, nullptr) != 0) {
      return fail(vips_media_error());
    }
    image.reset(out);
    // A conversion may leave another sample type behind, which the cast brings to 8 bits.
    if (image->BandFmt != VIPS_FORMAT_UCHAR && image->BandFmt != VIPS_FORMAT_USHORT) {
      if (vips_cast(image.get(), &out, VIPS_FORMAT_UCHAR, nullptr) != 0) {
        return fail(vips_media_error());
      }
      image.reset(out);
    }
  }
  if (image->Bands > 4) {
    if (vips_extract_band(image.get(), &out, 0, "n", 4, nullptr) != 0) {
      return fail(vips_media_error());
    }
    image.reset(out);
  }
  return image;
}

}  // namespace detail

namespace {

Result<Picture> decode_input(const ImageInput& input) {
  const ImageFormat format = QV_TRY(detail::detect_format(input));
  if (format == ImageFormat::Bmp) return detail::decode_bmp_input(input);
  VipsImagePtr lazy = QV_TRY(detail::open_lazily(input, format, 1));
  VipsImagePtr ready = QV_TRY(detail::normalise(std::move(lazy)));
  // The actual decoding happens here. Rendering before adopt() lets a damaged file return libvips'
  // message, where adopt() would only log it and give an empty picture. adopt() then finds the
  // image in memory and makes no second copy.
  VipsImage* mem = vips_image_copy_memory(ready.get());
  if (mem == nullptr) return fail(detail::vips_media_error());
  return Picture::adopt(mem);
}

}  // namespace

Result<Picture> decode_image_file(const std::filesystem::path& path) {
  ImageInput input;
  input.path = &path;
  return decode_input(input);
}

// The hint counts only when the bytes carry no known signature, and it must come without a dot.
Result<Picture> decode_image_bytes(std::span<const uint8_t> bytes,
                                   std::string_view extension_hint) {
  ImageInput input;
  input.bytes = bytes;
  input.extension_hint = extension_hint;
  return decode_input(input);
}

namespace {

// The caller's own limits, applied on top of the fixed decode allowance. The sides are tested
// first, so the product is formed only for sides within their limits.
Result<void> check_limits(uint64_t width, uint64_t height, uint64_t bands, uint64_t sample_bytes,
                          const DecodeLimits& limits) {
  if (width > limits.max_width || height > limits.max_height ||
      width * height * bands * sample_bytes > limits.max_bytes) {
    return fail(AppError::media(
        fmt::format("image {}x{} exceeds the decode limit of {}x{} and {} bytes", width, height,
                    limits.max_width, limits.max_height, limits.max_bytes)));
  }
  return {};
}

// EXIF orientation 1..8 as libvips' autorotation reads it: a clockwise turn, then a mirror.
Picture apply_orientation(const Picture& picture, int orientation) {
  int degrees = 0;
  bool mirror = false;
  switch (orientation) {
    case 2:
      mirror = true;
      break;
    case 3:
      degrees = 180;
      break;
    case 4:
      // Half a turn plus a left-right mirror amounts to a top-bottom flip.
      degrees = 180;
      mirror = true;
      break;
    case 5:
      // Together these swap rows and columns: in a picture of height H, pixel (x, y) turns to (H -
      // 1 - y, x) and is mirrored to (y, x).
      degrees = 90;
      mirror = true;
      break;
    case 6:
      degrees = 90;
      break;
    case 7:
      degrees = 270;
      mirror = true;
      break;
    case 8:
      degrees = 270;
      break;
    default:
      return picture;
  }
  // For orientation 2 the angle is 0, which hands the picture back unturned, ready for the mirror.
  Picture turned = rotate_clockwise(picture, degrees);
  if (!mirror || turned.empty()) return turned;
  VipsImage* out = nullptr;
  if (vips_flip(turned.vips(), &out, VIPS_DIRECTION_HORIZONTAL, nullptr) != 0) {
    spdlog::warn("mirroring a picture failed: {}", take_vips_error());
    return turned;
  }
  Picture mirrored = Picture::adopt(out);
  return mirrored.empty() ? turned : mirrored;
}

}  // namespace

namespace {

// `min_longest_side` 0 decodes the whole picture; `upright` applies the EXIF orientation.
Result<Picture> decode_within_limits(std::span<const uint8_t> bytes, const DecodeLimits& limits,
                                     uint32_t min_longest_side, bool upright) {
  // No extension hint is given, so bytes without a known signature are refused.
  ImageInput input;
  input.bytes = bytes;
  const ImageFormat format = QV_TRY(detail::detect_format(input));
  if (format == ImageFormat::Bmp) {
    // The limits are checked on the header alone, counting 4 bands of 8 bits whatever the file
    // holds. This branch then returns, so BMP is neither reduced nor turned.
    const BmpLayout layout = QV_TRY(read_bmp_layout(bytes));
    QV_TRY(check_limits(layout.width, layout.height, 4, 1, limits));
    return detail::decode_bmp_input(input);
  }
  VipsImagePtr lazy = QV_TRY(detail::open_lazily(input, format, 1));
  // Checked on the first, unreduced opening: a picture over the limits is refused even if its
  // reduced version would fit.
  QV_TRY(check_limits(static_cast<uint64_t>(lazy->Xsize), static_cast<uint64_t>(lazy->Ysize),
                      static_cast<uint64_t>(lazy->Bands),
                      static_cast<uint64_t>(VIPS_IMAGE_SIZEOF_ELEMENT(lazy.get())), limits));
  int orientation = 1;
  // Read before the image is replaced by a reduced or normalised one. A missing tag leaves 1,
  // meaning upright; an unreadable one is reset to 1, and the error is cleared so that its text
  // does not end up in a later message.
  if (upright && vips_image_get_typeof(lazy.get(), VIPS_META_ORIENTATION) != 0 &&
      vips_image_get_int(lazy.get(), VIPS_META_ORIENTATION, &orientation) != 0) {
    vips_error_clear();
    orientation = 1;
  }
  if (min_longest_side > 0) {
    lazy = QV_TRY(detail::reopen_reduced(input, format, std::move(lazy), min_longest_side));
  }
  VipsImagePtr ready = QV_TRY(detail::normalise(std::move(lazy)));
  VipsImage* mem = vips_image_copy_memory(ready.get());
  if (mem == nullptr) return fail(detail::vips_media_error());
  return apply_orientation(Picture::adopt(mem), orientation);
}

}  // namespace

Result<Picture> decode_upright_image(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  return decode_within_limits(bytes, limits, 0, true);
}

Result<Picture> decode_image_within(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  return decode_within_limits(bytes, limits, 0, false);
}

Result<Picture> decode_upright_image_reduced(std::span<const uint8_t> bytes,
                                             const DecodeLimits& limits,
                                             uint32_t min_longest_side) {
  // 0 would ask for the whole picture, so it is raised to 1, which permits the strongest
  // reduction.
  return decode_within_limits(bytes, limits, std::max<uint32_t>(min_longest_side, 1), true);
}

// Proves that all pixels decode without keeping the picture, except for BMP, which is decoded
// whole. The size returned is the stored one, with no EXIF turn applied.
Result<ImageDimensions> check_image_decodes(std::span<const uint8_t> bytes) {
  ImageInput input;
  input.bytes = bytes;
  const ImageFormat format = QV_TRY(detail::detect_format(input));
  if (format == ImageFormat::Bmp) {
    const Picture picture = QV_TRY(detail::decode_bmp_input(input));
    return ImageDimensions{picture.width(), picture.height()};
  }
  VipsImagePtr lazy = QV_TRY(detail::open_lazily(input, format, 1));
  // Strip by strip on this thread: a threaded sink can miss a failure raised in one of its
  // workers and report a damaged file as read.
  std::unique_ptr<VipsRegion, GObjectUnref> region(vips_region_new(lazy.get()));
  if (!region) return fail(detail::vips_media_error());
  constexpr int kStripRows = 64;
  for (int top = 0; top < lazy->Ysize; top += kStripRows) {
    // The region is reused and holds about one strip at a time, so memory stays low even for large
    // pictures. The last strip is cut to the rows that remain.
    VipsRect strip{0, top, lazy->Xsize, std::min(kStripRows, lazy->Ysize - top)};
    if (vips_region_prepare(region.get(), &strip) != 0) return fail(detail::vips_media_error());
  }
  return ImageDimensions{static_cast<uint32_t>(lazy->Xsize), static_cast<uint32_t>(lazy->Ysize)};
}

// Only 90, 180 and 270 turn anything; other values, 0 and 360 among them, return the same picture.
Picture rotate_clockwise(const Picture& picture, int degrees) {
  VipsAngle angle;
  switch (degrees) {
    case 90:
      angle = VIPS_ANGLE_D90;
      break;
    case 180:
      angle = VIPS_ANGLE_D180;
      break;
    case 270:
      angle = VIPS_ANGLE_D270;
      break;
    default:
      return picture;
  }
  if (picture.empty()) return picture;
  VipsImage* out = nullptr;
  if (vips_rot(picture.vips(), &out, angle, nullptr) != 0) {
    spdlog::warn("rotating a picture by {} failed: {}", degrees, take_vips_error());
    return picture;
  }
  // vips_rot only sets up the turn, and adopt() carries it out. If that fails, the unturned
  // picture is returned, so callers cannot tell a failure from the result alone.
  Picture turned = Picture::adopt(out);
  return turned.empty() ? picture : turned;
}

Result<std::string> encode_png(const Picture& picture) {
  if (picture.empty()) return fail(AppError::media("empty picture"));
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_pngsave_buffer(picture.vips(), &buffer, &length, nullptr) != 0) {
    return fail(AppError::media(take_vips_error()));
  }
  // libvips allocates the buffer with GLib, so g_free must release it. Taking ownership before the
  // copy frees it even if building the string throws.
  std::unique_ptr<void, decltype(&g_free)> owned(buffer, &g_free);
  return std::string(static_cast<const char*>(buffer), length);
}

}  // namespace qv::media
