// Names of the hidden temporaries that whole-file writes fill before a file takes its name, and
// the one flush that makes a batch of such files durable at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv::files {

// "." + the file's name + "." + a new random UUID + ".tmp", beside `path`.
std::filesystem::path staging_path_beside(const std::filesystem::path& path);

// The file name whose temporary `name` is, when `name` has the form staging_path_beside gives
// ("." + name + "." + lowercase UUID + ".tmp"); none for any other name.
std::optional<std::string> staged_file_owner(std::string_view name);

// True for "." + lowercase UUID + ".tmp", the temporary of a replacement whose name says nothing
// of its file (atomic_write_file_unique_tmp).
bool is_anonymous_temporary(std::string_view name);

// Flushes everything written to the file system that holds `path` to the disk (syncfs(2)): one
// call for a whole batch of new files and names instead of one fsync per file and folder. Io
// when `path` cannot be opened or the flush fails.
Result<void> sync_file_system(const std::filesystem::path& path);

}  // namespace qv::files
