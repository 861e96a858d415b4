// Names for files the program makes from text that users or models wrote.
#pragma once

#include <string>
#include <string_view>

namespace qv::core::file_workspace {

// A file name (without folder) from `text`: the characters / \ : * ? < > | " and the control
// characters (U+0000-U+001F, U+007F-U+009F) become "_", white space is trimmed at both ends and
// trailing "." and " " are dropped; an empty result is `fallback` unchanged; a longer one is cut
// to 64 characters; a name whose part before the first "." is a reserved device name (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, any letter case) gets "_" and the first six characters of
// `fallback` appended, so the files stay portable to other systems. Invalid UTF-8 is repaired
// first.
std::string sanitize_file_name(std::string_view text, std::string_view fallback);

}  // namespace qv::core::file_workspace
