/*
 * Scans single JSON tokens in place for a reader that fills records without a value tree. The
 * scanners move one shared cursor forward and hand back a number or a view into the text, so no
 * characters are copied. A false result leaves the cursor wherever the scan stopped, and a caller
 * that wants a second try has to restore it first.
 */
#include "support/json_flat_read.h"

#include "support/json_parse.h"
#include "support/json_value.h"

namespace qv::json::flat {

bool scan_plain_string(Cursor& c, std::string_view& out) {
  if (!c.take('"')) return false;
  const std::size_t start = c.i;
  bool high_bytes = false;
  while (c.i < c.s.size()) {
    const auto ch = static_cast<unsigned char>(c.s[c.i]);
    if (ch == '"') {
      out = c.s.substr(start, c.i - start);
      ++c.i;
      // Bytes below 0x80 are valid UTF-8 by themselves, so the check runs only when a higher byte
      // was seen.
      return !high_bytes || first_invalid_utf8(out) == std::string_view::npos;
    }
    if (ch == '\\' || ch < 0x20) return false;
    high_bytes |= ch >= 0x80;
    ++c.i;
  }
  return false;
}

bool scan_integer(Cursor& c, std::int64_t& out) {
  const std::size_t start = c.i;
  const bool negative = c.take('-');
  const std::size_t digits = c.i;
  while (c.i < c.s.size() && c.s[c.i] >= '0' && c.s[c.i] <= '9') ++c.i;
  const std::size_t count = c.i - digits;
  // The zero count is tested first because `digits` may then be the end of the text. "007" is
  // refused here, and so is "-0", which the strict parser reads as a float.
  if (count == 0 || (c.s[digits] == '0' && (count > 1 || negative))) return false;
  if (c.i < c.s.size() && (c.s[c.i] == '.' || c.s[c.i] == 'e' || c.s[c.i] == 'E')) return false;
  const char* first = c.s.data() + start;
  const char* last = c.s.data() + c.i;
  const auto r = std::from_chars(first, last, out);
  return r.ec == std::errc() && r.ptr == last;
}

bool scan_value_span(Cursor& c, std::string_view& out) {
  const std::size_t start = c.i;
  std::size_t depth = 0;
  while (c.i < c.s.size()) {
    const char ch = c.s[c.i];
    if (ch == '"') {
      for (++c.i; c.i < c.s.size() && c.s[c.i] != '"'; ++c.i) {
        // Steps over the escaped byte, so that `\"` does not close the string. A backslash at the
        // very end pushes the index past the text, which the test after the loop catches.
        if (c.s[c.i] == '\\') ++c.i;
      }
      if (c.i >= c.s.size()) return false;
    } else if (ch == '[' || ch == '{') {
      ++depth;
    } else if (ch == ']' || ch == '}') {
      // A closer at depth zero belongs to the enclosing object or array, so it ends a scalar and
      // stays unread.
      if (depth == 0) break;
      --depth;
    } else if (depth == 0 && (ch == ',' || ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r')) {
      break;
    }
    ++c.i;
    if (depth == 0 && (ch == '"' || ch == ']' || ch == '}')) break;
  }
  // Brackets are counted without matching their kinds, so `[}` passes as a span.
  if (depth != 0 || c.i == start) return false;
  out = c.s.substr(start, c.i - start);
  return true;
}

std::optional<nlohmann::json> parse_member_value(std::string_view span) {
  // One level is spent on the object that holds the member.
  auto value =
      parse_json(span, ParseOptions{.max_depth = 127, .duplicate_keys = DuplicateKeys::kRefuse});
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace qv::json::flat
