// Validation pictures: the prompt a profile's rules and a subject make, the folder the pictures
// wait in until the user keeps or discards them, and the link of a kept one to its profile.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/visual_profile/profile_store.h"
#include "support/file_env.h"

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

// Moves a downloaded picture into the validation folder under a new ULID name with its own
// extension ("png" when it has none that is text): a rename, or a copy where the two lie on
// different file systems. Other "保存验证图失败: …".
Result<std::filesystem::path> keep_downloaded_picture(files::FileEnv& env,
                                                      const std::filesystem::path& file,
                                                      const std::filesystem::path& dir);

// Removes the poller's own download folder once the picture has left it: only a folder directly
// under `temp_root` named "quorvelle-cloud-…", not a link, and empty.
void remove_download_folder(const std::filesystem::path& folder,
                            const std::filesystem::path& temp_root);

// Other "视觉设定不存在" unless the profile has a row; checked before anything is ingested.
Result<void> require_visual_profile(db::Database& db, std::string_view profile_id);

// Links a kept picture with the role 'validation'; a repeated link is skipped.
Result<void> link_validation_asset(db::Database& db, std::string_view profile_id,
                                   std::string_view asset_id);

}  // namespace qv::core::visual_profile
