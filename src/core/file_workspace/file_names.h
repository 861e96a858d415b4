// File names made from names people type: safe on every system the library's files may travel
// to, so an archive or a copy made here unpacks under the same names elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace qv::core::file_workspace {

// `text` as a file name: the characters / \ : * ? < > | " and the control characters
// (U+0000-U+001F, U+007F-U+009F) become "_"; white space is trimmed at both ends and trailing
// "." and " " are dropped; nothing left gives `fallback` unchanged; longer names keep their
// first 64 characters; a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, in any case,
// before the first ".") gets "_" and the first six characters of `fallback` appended.
// Invalid UTF-8 in `text` comes out as U+FFFD.
std::string sanitize_file_name(std::string_view text, std::string_view fallback);

}  // namespace qv::core::file_workspace
