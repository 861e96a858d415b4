// Installing a release package on Linux: a gzip-compressed tar archive that holds the program's
// files by their paths relative to the program's folder.
#pragma once

#include <filesystem>
#include <vector>

#include "support/app_error.h"

namespace qv::shell {

// Unpacks `package` into a new hidden folder inside `install_dir` (so that every later move is
// a rename within one file system), then moves each unpacked file over its namesake in
// `install_dir`, creating missing sub-folders. A running program may be replaced: the rename
// leaves the old file's content to whoever still has it open.
//
// Only regular files and folders are accepted; an absolute path, a ".." component, a link
// (symbolic or hard), a device or a name given twice refuses the whole package with
// "更新包含有不允许的条目：<name>", and a package without files with "更新包中没有文件". File
// modes keep their permission bits but never set-id bits. Until every file is unpacked and
// flushed to disk nothing in `install_dir` changes, and a failure then leaves it untouched;
// each file is replaced whole by one rename, so no program file is ever half-written. The
// unpack folder is removed in every case.
//
// Returns the replaced paths relative to `install_dir`, in archive order.
Result<std::vector<std::filesystem::path>> install_package(
    const std::filesystem::path& package, const std::filesystem::path& install_dir);

}  // namespace qv::shell
