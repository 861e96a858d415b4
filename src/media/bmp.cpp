/*
 * Wraps the bitmap core for the media code, turning its error texts into Media errors and its rows
 * into a Picture.
 */
#include "media/bmp.h"

#include "media/bmp_core.h"

namespace qv::media {

Result<BmpLayout> read_bmp_layout(std::span<const uint8_t> head) {
  bmp::Layout layout;
  if (std::string error = bmp::read_layout(head, layout); !error.empty()) {
    return fail(AppError::media(std::move(error)));
  }
  return BmpLayout{layout.width, layout.height, layout.required_bytes};
}

Result<Picture> decode_bmp(std::span<const uint8_t> bytes) {
  bmp::Layout layout;
  if (std::string error = bmp::read_layout(bytes, layout); !error.empty()) {
    return fail(AppError::media(std::move(error)));
  }
  // Tested before Picture::build, so a short file is refused before a picture is built for it.
  if (bytes.size() < layout.required_bytes)
    return fail(AppError::media("BMP: truncated pixel data"));
  // Rows are decoded straight into the picture's own buffer: no second copy of the pixels.
  std::string error;
  // The row callback's result is not an error channel, so the text is carried out through `error`
  // and must be checked after the build.
  auto picture = Picture::build(layout.width, layout.height, layout.bands, 8,
                                [&](uint8_t* out, size_t row_bytes) {
                                  error = bmp::decode_rows(bytes, layout, out, row_bytes);
                                });
  if (!picture) return picture;
  if (!error.empty()) return fail(AppError::media(std::move(error)));
  return picture;
}

}  // namespace qv::media
