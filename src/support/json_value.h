// Value semantics of parsed JSON shared by the readers, the writers and every caller that
// compares documents: strict equality (1 and 1.0 differ) and the short description of a value
// that the reader's messages carry.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv::json {

// True when `a` and `b` have the same JSON type and value: strings by their bytes, arrays
// element by element, objects by equal key sets with equal values. Numbers are equal only when
// both are integers of the same value (signed and unsigned compared by value) or both are
// floating-point numbers of the same value, so 1 and 1.0 differ. Binary and discarded values
// are never equal to anything.
bool strict_equal(const nlohmann::json& a, const nlohmann::json& b);
bool strict_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// What a reader message says it found: "null", "boolean `true`", "integer `5`",
// "floating point `10.5`", "string \"text\"" (escaped like a JSON string), "sequence" or "map".
std::string describe_value(const nlohmann::json& v);

// The shortest text that reads back as exactly `v`, always with a fraction part or an exponent
// ("1.0", "0.1", "1e21", "5e-324", "-0.0"): plain notation for magnitudes from 1e-5 up to
// below 1e16, exponent notation outside. Not-finite values give "NaN", "inf" or "-inf"; JSON
// writers turn those into null before they get here.
std::string format_float(double v);
// The same, appended to `out` without an allocation of its own.
void append_float(std::string& out, double v);

// Appends `text` as a JSON string literal: quotation marks around it; quotation mark, reverse
// solidus and control characters escaped (\b \f \n \r \t, others as \u00XX); everything else,
// all non-ASCII text included, copied unchanged. Does not check UTF-8.
void append_quoted(std::string& out, std::string_view text);

// The byte offset of the first byte in `text` that is not part of well-formed UTF-8 (overlong
// forms, surrogates and values above U+10FFFF are ill-formed), or npos when it is all valid.
std::size_t first_invalid_utf8(std::string_view text);

// The text of a JSON string (an empty string gives an empty text); nothing for any other value.
std::optional<std::string> json_value_as_text(const nlohmann::json& value);

// The texts of the string elements of an array, in order, repeats and empty texts included;
// other elements are passed over. A value that is not an array gives nothing.
std::vector<std::string> collect_json_array_texts(const nlohmann::json& array);

}  // namespace qv::json
