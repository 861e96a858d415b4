// Showing an image that sits on a project's canvas in the library browser, or hiding it there,
// without touching the canvas.
#pragma once

#include <string>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::projects {

// Sets `library_hidden` of a saved image that is placed, visible, on the project's canvas and is
// a member of the project. Refusals (in this order): "外部引用请使用「复制到素材库」" (showing an
// external reference), NotFound "asset <id>", "仅支持已保存的图片", "请先将图片放到当前画布，
// 再调整素材库归属". Takes the database lock itself; runs on the blocking pool.
Result<void> set_canvas_asset_library_visibility_blocking(db::Database& db,
                                                          const std::string& project_id,
                                                          const std::string& asset_id,
                                                          bool visible);

}  // namespace qv::core::projects
