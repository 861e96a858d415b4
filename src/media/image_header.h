// Picture size from a file's header, without decoding any pixels. Knows the formats the
// library decodes (JPEG, PNG, GIF, WebP, BMP), recognised by their leading bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace qv::media {

struct ImageDimensions {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The stored size (an orientation tag is not applied); nullopt when the file cannot be read,
// is not one of the five formats or its header is malformed.
std::optional<ImageDimensions> read_image_dimensions(const std::filesystem::path& path);
// The same for encoded bytes in memory.
std::optional<ImageDimensions> read_image_dimensions(std::span<const uint8_t> bytes);

}  // namespace qv::media
