// Preview pictures of files outside the library (in place of the desktop shell's thumbnails):
// a JPEG of at most 480 pixels a side, kept in "external-previews" under the library root and
// reused while the file's size and modification time stay the same.
#pragma once

#include <filesystem>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::file_workspace {

// The preview of `file`, made when missing. Videos give their first frame, pictures their
// decoded image. Errors: Io when the file cannot be read, Media when it cannot be decoded.
// `db` is not needed for making previews and may be null.
Result<std::filesystem::path> external_file_preview(const std::filesystem::path& library_root,
                                                    db::Database* db,
                                                    const std::filesystem::path& file);

}  // namespace qv::core::file_workspace
