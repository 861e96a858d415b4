// The comparison key of a path text: two paths are the same path when their keys are equal.
#pragma once

#include <filesystem>
#include <string>

namespace qv::text {

// Invalid UTF-8 becomes U+FFFD, backslashes become forward slashes, and the verbatim prefixes
// are dropped ("//?/UNC/server/share" -> "//server/share", "//?/C:/x" -> "C:/x"), so keys made
// on another system compare with ours. Letter case is kept: Linux file names are
// case-sensitive, and folding would make two different files one.
std::string normalize_path_text(const std::filesystem::path& path);

// A path as text for messages and stored rows: invalid UTF-8 becomes U+FFFD, nothing else
// changes.
std::string path_text(const std::filesystem::path& path);

}  // namespace qv::text
