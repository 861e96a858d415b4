// Preview pictures of files outside the library (in place of the desktop shell's thumbnails):
// a JPEG of at most 480 pixels a side, kept in "external-previews" under the library root and
// reused while the file's size and modification time stay the same.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::file_workspace {

// The preview of `file`, made when missing. Videos give their first frame, pictures their
// decoded image, written through `env` (the library's). Errors: Io when the file cannot be read,
// Media when it cannot be decoded.
Result<std::filesystem::path> external_file_preview(files::FileEnv& env,
                                                    const std::filesystem::path& library_root,
                                                    const std::filesystem::path& file);

// The colour buckets of a file outside the library, read from its preview (made when missing):
// each bucket once, in the order of the preview's dominant colours. Errors as for the preview,
// and Media when its colours cannot be read.
Result<std::vector<std::string>> external_file_color_buckets(
    files::FileEnv& env, const std::filesystem::path& library_root,
    const std::filesystem::path& file);

}  // namespace qv::core::file_workspace
