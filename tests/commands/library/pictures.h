// Small real pictures for the import tests, encoded with libvips, and hand-made headers for the
// cases a real encoder will not produce.
#pragma once

#include <cstdint>
#include <string>

namespace qv::commands::testing {

enum class Encoding { Png, Jpeg, Gif, Webp, Tiff };

// A smooth RGB picture whose pixels depend on `seed`, encoded as asked.
std::string picture_bytes(std::uint32_t width, std::uint32_t height, int seed,
                          Encoding encoding = Encoding::Png);

// A black one-bit PNG of the given size, made without ever holding its pixels.
std::string black_png(std::uint32_t width, std::uint32_t height);

// A PNG signature and header chunk claiming the size, then the end chunk: no pixel data.
std::string png_header_only(std::uint32_t width, std::uint32_t height);

// "data:<mime>;base64,<bytes>".
std::string data_url(const std::string& mime, const std::string& bytes);

}  // namespace qv::commands::testing
