// The images a card agent delivers: the names its result file lists, in the card's
// artifacts/<id> folder, checked all together (place, kind, size, format, full decode) before
// the first one enters the library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::local_agents::virid_od {

inline constexpr std::string_view kResultNotReadyText = "Virid OD 结果尚未就绪";
inline constexpr std::string_view kNoImagesText = "Virid OD 没有返回图片";
inline constexpr std::string_view kArtifactsOutsideText = "Virid OD 图片目录越界";
inline constexpr std::string_view kImagePathOrSizeText =
    "Virid OD 图片路径或大小无效（单张20 MiB、总计64 MiB）";
inline constexpr std::string_view kImageFormatText = "Virid OD 图片只支持 PNG/JPEG/WebP/GIF";
inline constexpr std::string_view kImageDecodeText = "Virid OD 图片无法解码：";

struct CardImageLimits {
  std::uint64_t max_file_bytes = 20ull * 1024 * 1024;
  std::uint64_t max_total_bytes = 64ull * 1024 * 1024;
  // Pixels one image may hold; its header is read before any pixel is decoded.
  std::uint64_t max_pixels = 100'000'000;
};

// The canonical paths of the result's images, in their order, once every one has passed.
Result<std::vector<std::filesystem::path>> check_card_images(const std::filesystem::path& app_data,
                                                             std::string_view request_id,
                                                             const CardImageLimits& limits = {});

// check_card_images, then each path through the library's ingest (exact duplicates, no
// near-duplicate search) in order; the first failing import is the error, earlier imports stay.
Result<std::vector<assets::Asset>> ingest_card_images(
    const std::filesystem::path& app_data, std::string_view request_id,
    const assets::LibraryPaths& paths, file_workspace::FileWorkspaceState* data_folder,
    db::Database& db, const CardImageLimits& limits = {});

}  // namespace qv::core::local_agents::virid_od
