// The pictures the hosted judges see: every target and example is a 512 x 512 JPEG of quality
// 75, the picture fitted in and centred on opaque white. Blocking; run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "media/image.h"

namespace qv::core::labels::cloud {

inline constexpr std::uint32_t kJudgingSide = 512;
inline constexpr int kJudgingJpegQuality = 75;
inline constexpr std::uint32_t kJudgingMaxSide = 8192;
inline constexpr std::uint64_t kJudgingMaxDecodeBytes = std::uint64_t{128} << 20;
inline constexpr std::string_view kOutsideLibrary = "分类图片不在当前素材库内";

// Scales the picture to the largest size inside 512 x 512 (each side rounded, at least 1; small
// pictures grow), blends it over white at the floor-centred offset and encodes the JPEG. The
// encoder's text on failure.
std::expected<std::string, std::string> fit_judging_image(const media::Picture& picture);

// The thumbnail must lie inside the library root (both resolved, component by component; else
// "分类图片不在当前素材库内"); read whole, decoded within 8192 x 8192 and 128 MiB (checked from
// the header), turned upright by its EXIF orientation, then fitted. The system's or the
// decoder's text on failure.
std::expected<std::string, std::string> prepare_judging_image(const std::filesystem::path& root,
                                                              const std::filesystem::path& thumb);

}  // namespace qv::core::labels::cloud
