// File names made from names people typed: safe on every file system the library may live on.
#pragma once

#include <string>
#include <string_view>

namespace qv::core::file_workspace {

// `name` as a file name: / \ : * ? < > | " and control characters (U+0000-U+001F, U+007F,
// U+0080-U+009F) become "_"; white space is trimmed at both ends and trailing dots and spaces
// removed; nothing left gives `fallback` unchanged; more than 64 characters are cut to 64; a
// reserved device name before the first dot (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case)
// gets "_" and the first six characters of `fallback` appended.
std::string sanitize_file_name(std::string_view name, std::string_view fallback);

}  // namespace qv::core::file_workspace
