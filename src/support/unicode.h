// Unicode text helpers over UTF-8 `std::string`s: white space by the Unicode White_Space
// property, counting in scalar values and UTF-16 units, full lower-case mapping, and repair
// of invalid UTF-8. All functions are pure and thread-safe.
//
// Inputs may hold invalid UTF-8. Unless said otherwise, each maximal invalid subpart (the
// longest start of a would-be valid sequence, at least one byte) counts as one character, the
// U+FFFD it would become in `to_valid_utf8_lossy`; such bytes are never white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::text {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The bytes with every maximal invalid subpart replaced by one U+FFFD (the rule of the WHATWG
// Encoding Standard and of Rust's `from_utf8_lossy`). Valid input comes back unchanged.
std::string to_valid_utf8_lossy(std::string_view bytes);

// True for a code point with the White_Space property.
bool is_white_space(char32_t c);
// The text without leading and/or trailing White_Space characters; views into `text`.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
// True when the text is empty or only White_Space.
bool is_blank(std::string_view text);
// The non-empty pieces between runs of White_Space, in order; views into `text`.
std::vector<std::string_view> split_white_space(std::string_view text);

// Number of Unicode scalar values.
std::size_t scalar_count(std::string_view text);
// The longest prefix of at most `max_scalars` scalar values; never splits a character.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);
// Number of UTF-16 code units the text takes (a character above U+FFFF counts two): the length
// a web page's script sees.
std::size_t utf16_length(std::string_view text);

// Full Unicode lower-case mapping as ICU's root locale does it (context-sensitive final sigma,
// "İ" -> "i̇", one character may become several). Invalid input is repaired first.
std::string to_lower(std::string_view text);

}  // namespace qv::text
