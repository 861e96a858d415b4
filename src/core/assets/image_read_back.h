// Library pictures handed back to the pages as data URLs, for drawing and exporting there.
#pragma once

#include <cstdint>
#include <string>

#include "core/assets/library_paths.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::assets {

// The largest file served: the most an imported picture may hold.
inline constexpr std::uintmax_t kMaxReadBackBytes = 52'428'800;

// The file at `path` as a data URL, but only a picture the library holds: one under the
// library root, in a folder the library manages (is_library_managed_path with `data_folder`,
// which may be null), or the current file
// of a registered external reference whose content is still the accepted one. Failures, in the
// order they are checked: Other "文件不存在: <path>" (not a regular file), "读取路径失败: <system
// text>", "素材库根不可用: <system text>", "只允许读取库内图片或已登记的外部引用: <path>", the
// reference check's error, "不支持的图片格式: <lower-case extension>" (not jpg, jpeg, png, gif,
// webp, bmp), "图片超过 50 MiB，无法读取: <path>" (more than kMaxReadBackBytes), Io when the
// file cannot be read. Blocking; takes the database lock itself.
Result<std::string> read_image_data_url_blocking(const LibraryPaths& paths,
                                                 file_workspace::FileWorkspaceState* data_folder,
                                                 db::Database& db, const std::string& path);

}  // namespace qv::core::assets
