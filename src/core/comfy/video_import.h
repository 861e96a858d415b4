// The library side of a finished local video: whether an earlier attempt already imported the
// downloaded file, so that a crash between import and record write never imports it twice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::comfy {

inline constexpr std::string_view kVideoSource = "comfy-h3";

// The id of the asset imported from `origin_path` by a local video job, if any.
Result<std::optional<std::string>> find_imported_video(db::Database& db,
                                                       std::string_view origin_path);

}  // namespace qv::core::comfy
