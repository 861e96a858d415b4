// Validation pictures: the prompt a profile's rules and a subject make, the folder the pictures
// wait in until the user keeps or discards them, and the link of a kept one to its profile.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/visual_profile/profile_store.h"

namespace qv::core::visual_profile {

// "一张<subject>的图片。…" with the must, prefer and avoid lines that have rules, and the closing
// line; rules in the order given.
std::string build_validation_prompt(const std::vector<VisualRule>& rules, std::string_view theme);

// `data_dir`/visual-validation, made with any missing parents; Other "创建验证图目录失败: …".
Result<std::filesystem::path> validation_image_dir(const std::filesystem::path& data_dir);

// The canonical path of an existing regular file inside the validation folder (whole
// components compared), else Other "验证图文件不存在或路径非法".
Result<std::filesystem::path> check_validation_image_path(const std::filesystem::path& data_dir,
                                                          std::string_view image_path);

// Other "视觉设定不存在" unless the profile has a row; checked before anything is ingested.
Result<void> require_visual_profile(db::Database& db, std::string_view profile_id);

// Links a kept picture with the role 'validation'; a repeated link is skipped.
Result<void> link_validation_asset(db::Database& db, std::string_view profile_id,
                                   std::string_view asset_id);

}  // namespace qv::core::visual_profile
