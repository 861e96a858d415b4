// The picture the local vision-language model sees: the asset's thumbnail as a JPEG data URL,
// 512 pixels on its longer side (smaller pictures grow), 8-bit RGB at quality 75.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/assets/library_paths.h"
#include "db/database.h"
#include "media/image.h"

namespace qv::core::local_classification {

inline constexpr std::uint32_t kLocalImageSide = 512;
inline constexpr int kLocalJpegQuality = 75;
inline constexpr std::uint32_t kLocalMaxSide = 8192;
inline constexpr std::uint64_t kLocalMaxDecodeBytes = std::uint64_t{128} << 20;
inline constexpr std::string_view kDataUrlPrefix = "data:image/jpeg;base64,";
inline constexpr std::string_view kNoThumbnail = "图片已删除或缺少缩略图";

// The size a w×h picture is scaled to: ratio min(512/w, 512/h), each side rounded, at least 1.
media::ImageDimensions local_image_size(std::uint32_t width, std::uint32_t height);

// Area-average resampling to `width`×`height` as 8-bit RGB: a shrunk pixel is the mean of the
// source pixels it covers, a grown one is blended from its neighbours by position. Alpha is
// dropped (the stored colour kept), grey repeated.
std::expected<media::Picture, std::string> resample_area_rgb(const media::Picture& picture,
                                                             std::uint32_t width,
                                                             std::uint32_t height);

// The thumbnail at `thumb` must lie inside `library_root` (both resolved, compared component by
// component; else "分类图片不在当前素材库内"). Decoded within 8192×8192 and 128 MiB (checked from
// the header) without EXIF rotation, scaled, encoded and returned as "data:image/jpeg;base64,…".
// The file system's, decoder's or encoder's text on failure. Blocking.
std::expected<std::string, std::string> encode_thumbnail_data_url(
    const std::filesystem::path& thumb, const std::filesystem::path& library_root);

// Reads the asset's thumbnail path (the database error's text; "图片已删除或缺少缩略图" when there
// is none or no such asset) and encodes it on the blocking pool of the awaiting task's runtime.
boost::asio::awaitable<std::expected<std::string, std::string>> load_asset_image_for_local_model(
    db::Database& db, const assets::LibraryPaths& paths, std::string asset_id);

}  // namespace qv::core::local_classification
