// Where an asset's file goes when the user renames the asset: same folder, same extension, the
// new name as stem, and never onto another file.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::assets {

// The target path for `current` renamed to `stem` (already safe as a file name). Returns
// `current` itself when the name does not change. When the plain name is taken, the stem gets
// "_" and the first 6 characters of `distinguish` (the asset id), and further characters of it,
// then a counter, until a name is free. Only computes: nothing is created or moved.
std::filesystem::path rename_target_path(const std::filesystem::path& current,
                                         std::string_view stem, std::string_view distinguish);

// Moves `current` to its rename target (rename_or_copy_file) without ever replacing a file (a
// name taken between the check and the move is retried with the next free name). Returns the new
// path, or `current` unchanged when the name is the same. Io error when the move fails otherwise.
Result<std::filesystem::path> move_to_rename_target(files::FileEnv& env,
                                                    const std::filesystem::path& current,
                                                    std::string_view stem,
                                                    std::string_view distinguish);

}  // namespace qv::core::assets
