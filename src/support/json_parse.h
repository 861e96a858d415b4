// Strict JSON text parsing into `nlohmann::json`, with serde_json's rules and messages.
//
// Numbers keep their kind: an integer that fits a signed 64-bit value is stored signed, a larger
// one up to 2^64-1 unsigned, a still larger one as a float; a number with a fraction or an
// exponent is a float, and so is "-0" (as -0.0). A float beyond the double range is an error;
// one too small becomes 0.0. Strings must be valid UTF-8 (escapes included: a lone surrogate is
// an error). Only white space (blank, tab, line feed, carriage return) may follow the value.
//
// Errors are one text naming the problem and where it was seen, e.g.
// "expected value at line 1 column 1", "EOF while parsing an object at line 3 column 0",
// "trailing characters at line 1 column 5", "duplicate field `id` at line 2 column 6".
// Lines count from 1; the column is the byte count into the line (0 at a line's start).
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv::json {

enum class DuplicateKeys {
  // A key given twice in one object fails with "duplicate field `k`": records read straight
  // from their text.
  kRefuse,
  // The later value wins: plain JSON values.
  kKeepLast,
  // The later value wins in the outermost object, a key given twice in any object inside it
  // fails: a command call's arguments, whose records are read from the objects inside.
  kRefuseNested,
};

struct ParseOptions {
  // Arrays and objects may nest at most max_depth - 1 deep: the serde_json limit of 128 lets
  // 127 levels through and refuses the 128th with "recursion limit exceeded".
  std::size_t max_depth = 128;
  DuplicateKeys duplicate_keys = DuplicateKeys::kKeepLast;
};

// Parses the whole text as one JSON value. Never throws.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                      const ParseOptions& options = {});

// The same with the error as `AppError` Other "json: " + message.
Result<nlohmann::json> parse_json_result(std::string_view text, const ParseOptions& options = {});

}  // namespace qv::json
