// Writing exported layer files to a path the user chose: the path check and a write through a
// temporary beside the target, so that an existing file is replaced only by a complete new one.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::layers {

// The path when it is absolute, its extension equals `extension` (ASCII case ignored) and its
// parent is an existing folder (a link to one counts); else Other "请选择有效的 ." + extension +
// " 文件保存路径".
Result<std::filesystem::path> check_export_path(std::string_view path, std::string_view extension);

// ".quorvelle-export-" + ULID + ".tmp" beside the target, created exclusively, written, fsynced
// and renamed over the target. On failure the temporary is removed and the target left as it was
// (Io with the system's error).
Result<void> write_file_atomically_beside(files::FileEnv& env, const std::filesystem::path& target,
                                          std::string_view bytes);

// `layer_export_psd`: the path check, the base64 text (at most 360,000,000 characters), the PSD
// header (26 to 268,435,456 bytes, "8BPS", version 1) and the atomic write.
Result<void> export_psd(files::FileEnv& env, std::string_view path, std::string_view base64);

}  // namespace qv::core::layers
