// Real pictures made in the tests: in memory from a pixel function or a photo-like pattern,
// encoded with libvips' own savers (and by hand for BMP and for the headers a real encoder
// will not write), as bytes or as files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "media/image.h"

namespace qv::test {

// Pixel value of channel c at (x, y).
using PixelFn = std::function<std::uint32_t(std::uint32_t x, std::uint32_t y, int c)>;

// A picture of 1 to 4 bands of 8 or 16 bits; fails the test when the shape is refused.
media::Picture make_picture(std::uint32_t width, std::uint32_t height, int bands, int bits,
                            const PixelFn& fn);
media::Picture solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                     std::uint8_t b);
// A smooth photo-like RGB picture whose content depends only on the relative position, so the
// same `seed` at another size is the same picture (a near-duplicate); different seeds differ.
media::Picture photo(std::uint32_t width, std::uint32_t height, int seed);

enum class ImageFormat { Png, Jpeg, Webp, Gif, Tiff };

// The picture encoded (JPEG and WebP at quality 95, PNG at the picture's depth); fails the test
// and gives "" when libvips refuses.
std::string encode_picture(const media::Picture& picture, ImageFormat format);
// Writes the encoded picture, creating missing folders.
void save_picture(const media::Picture& picture, const std::filesystem::path& path,
                  ImageFormat format);

// photo(width, height, seed) encoded, and written to `path` (which is returned).
std::string photo_bytes(std::uint32_t width, std::uint32_t height, int seed,
                        ImageFormat format = ImageFormat::Png);
std::filesystem::path write_photo(const std::filesystem::path& path, std::uint32_t width,
                                  std::uint32_t height, int seed,
                                  ImageFormat format = ImageFormat::Jpeg);

// A black one-bit PNG of the given size, made without ever holding its pixels.
std::string black_png(std::uint32_t width, std::uint32_t height);
// A PNG signature and header chunk claiming the size, then the end chunk: no pixel data.
std::string png_header_only(std::uint32_t width, std::uint32_t height);
// A 24-bit bottom-up BMP with BITMAPINFOHEADER.
std::vector<std::uint8_t> bmp24(std::uint32_t width, std::uint32_t height, const PixelFn& fn);

// "data:<mime>;base64,<bytes>".
std::string data_url(const std::string& mime, const std::string& bytes);

}  // namespace qv::test
