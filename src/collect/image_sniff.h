// Recognising downloaded and uploaded bytes as a picture by their leading bytes. Knows more
// formats than the library decodes, so that a refusal can name what it refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qv::collect {

enum class SniffedFormat {
  Png,
  Jpeg,
  Gif,
  WebP,
  Tiff,
  Dds,
  Bmp,
  Ico,
  Hdr,
  Avif,
  OpenExr,
  Qoi,
  Pnm,
  Farbfeld
};

// The first matching signature, tried in the enum's order; nothing for data that matches none.
std::optional<SniffedFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// The format's name as refusal messages show it: "Png", "Jpeg", "WebP", "OpenExr", ...
std::string_view sniffed_format_name(SniffedFormat format);

}  // namespace qv::collect
