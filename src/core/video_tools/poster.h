// The poster of a library video: its recorded thumbnail when the file is there, else a thumbnail
// made now at the asset's standard path and recorded in its row.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/assets/library_paths.h"
#include "support/app_error.h"

namespace qv::db {
class Database;
}

namespace qv::core::video_tools {

// The poster's path, or nothing for a non-video path, a path no asset has, or a row that changed
// meanwhile. Blocking.
Result<std::optional<std::string>> make_video_poster(const assets::LibraryPaths& paths,
                                                     db::Database& db,
                                                     const std::string& source_path);

}  // namespace qv::core::video_tools
