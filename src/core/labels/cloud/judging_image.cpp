/*
 * Turns one picture into the square JPEG that goes out with a judging request. The path-based
 * entry resolves and checks the file's location, reads and decodes it under limits, then hands the
 * upright picture to the fitting step, which flattens, scales, pads and encodes. Each step returns
 * early with its own error text, so a result is a complete JPEG.
 */
#include "core/labels/cloud/judging_image.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>
#include <system_error>

#include "media/picture_ops.h"
#include "support/error_own_text.h"
#include "support/files.h"
#include "support/path_within.h"

namespace qv::core::labels::cloud {

namespace fs = std::filesystem;

namespace {}  // namespace

std::expected<std::string, std::string> fit_judging_image(const media::Picture& picture) {
  if (picture.empty()) return std::unexpected(std::string("empty picture"));
  if (!media::ensure_vips()) return std::unexpected(std::string(media::kVipsMissing));
  // The canvas below has three channels and no alpha, so transparency has to be blended into white
  // before the pixels are copied.
  auto flat = media::flatten_on_white(picture);
  if (!flat) return std::unexpected(error_own_text(flat.error()));
  media::Picture fitted = std::move(*flat);
  const auto size = media::fit_size(fitted.width(), fitted.height(), kJudgingSide, kJudgingSide);
  // A picture that already has the fitted size skips the resampling.
  if (size.width != fitted.width() || size.height != fitted.height()) {
    auto scaled = media::resize_picture(fitted, size.width, size.height);
    if (!scaled) return std::unexpected(error_own_text(scaled.error()));
    fitted = std::move(*scaled);
  }
  // Integer division puts an odd spare pixel on the right or bottom: a 1024 x 768 picture becomes
  // 512 x 384 with left 0 and top 64, while a height of 511 gives top 0 and one white row below.
  // The subtraction is unsigned and relies on neither fitted side exceeding 512.
  const std::uint32_t left = (kJudgingSide - size.width) / 2;
  const std::uint32_t top = (kJudgingSide - size.height) / 2;
  auto canvas = media::Picture::build(kJudgingSide, kJudgingSide, 3, 8,
                                      [&](std::uint8_t* pixels, std::size_t row_bytes) {
                                        for (std::uint32_t y = 0; y < kJudgingSide; ++y) {
                                          std::uint8_t* row = pixels + row_bytes * y;
                                          // The whole row turns white first, so the side margins
                                          // and the bands above and below need no code of their
                                          // own.
                                          std::memset(row, 255, std::size_t{kJudgingSide} * 3);
                                          if (y < top || y >= top + size.height) continue;
                                          for (std::uint32_t x = 0; x < size.width; ++x) {
                                            const auto rgb = fitted.rgb8(x, y - top);
                                            std::uint8_t* px = row + std::size_t{left + x} * 3;
                                            px[0] = rgb.r;
                                            px[1] = rgb.g;
                                            px[2] = rgb.b;
                                          }
                                        }
                                      });
  if (!canvas) return std::unexpected(error_own_text(canvas.error()));
  auto jpeg = media::encode_jpeg(*canvas, kJudgingJpegQuality);
  if (!jpeg) return std::unexpected(error_own_text(jpeg.error()));
  return std::move(*jpeg);
}

std::expected<std::string, std::string> prepare_judging_image(const fs::path& root,
                                                              const fs::path& thumb) {
  std::error_code ec;
  // Resolving both paths removes links and ".." before the comparison, so a link inside the root
  // that points elsewhere is judged by its target. A path that does not exist already fails here.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec).display());
  const fs::path canonical_thumb = fs::canonical(thumb, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec).display());
  if (!files::path_within(canonical_root, canonical_thumb))
    return std::unexpected(std::string(kOutsideLibrary));
  auto bytes = files::read_file_bytes(canonical_thumb);
  if (!bytes) return std::unexpected(error_own_text(bytes.error()));
  // Sides and bytes are limited separately: 8192 x 8192 at three bytes a pixel would need 192 MiB,
  // above the 128 MiB allowed, though both sides pass.
  const media::DecodeLimits limits{kJudgingMaxSide, kJudgingMaxSide, kJudgingMaxDecodeBytes};
  auto picture = media::decode_upright_image(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), limits);
  if (!picture) return std::unexpected(error_own_text(picture.error()));
  return fit_judging_image(*picture);
}

}  // namespace qv::core::labels::cloud
