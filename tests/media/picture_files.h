// Real picture files made in the tests, written with libvips' own savers (and by hand for BMP).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "media/image.h"

namespace qv::media::testing {

using TempDir = qv::test::ScratchDir;

// Pixel value of channel c at (x, y).
using PixelFn = std::function<uint32_t(uint32_t x, uint32_t y, int c)>;

Picture make_picture(uint32_t width, uint32_t height, int bands, int bits, const PixelFn& fn);
Picture solid(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b);

enum class SaveAs { Png, Jpeg, Webp, Gif };
// Writes the picture in the given format (JPEG and WebP at quality 95).
void save_as(const Picture& picture, const std::filesystem::path& path, SaveAs format);

// A 24-bit bottom-up BMP with BITMAPINFOHEADER.
std::vector<uint8_t> bmp24(uint32_t width, uint32_t height, const PixelFn& fn);

std::vector<uint8_t> read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace qv::media::testing
