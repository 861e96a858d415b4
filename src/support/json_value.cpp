/*
 * Compares JSON values strictly, formats floats and quoted strings, finds invalid UTF-8 and
 * describes values for messages. Comparison is one recursive template shared by the sorted and the
 * ordered JSON types. `describe_value` relies on `append_float` and `append_quoted`, which append
 * to the caller's string. Quoting and the UTF-8 check both scan eight bytes at a time through
 * `load8` and go byte by byte only where a block needs a closer look.
 */
#include "support/json_value.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qv::json {
namespace {

// A float never equals an integer, so 1 and 1.0 differ. Two floats compare by the usual double
// rules: 0.0 equals -0.0, and NaN equals nothing.
template <class J>
bool numbers_equal(const J& a, const J& b) {
  const bool a_float = a.is_number_float();
  const bool b_float = b.is_number_float();
  if (a_float != b_float) return false;
  if (a_float) return a.template get_ref<const double&>() == b.template get_ref<const double&>();
  // Integers: compare by value across the signed and unsigned kinds.
  if (a.is_number_unsigned() && b.is_number_unsigned()) {
    return a.template get<std::uint64_t>() == b.template get<std::uint64_t>();
  }
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    const J& u = a.is_number_unsigned() ? a : b;
    const J& s = a.is_number_unsigned() ? b : a;
    const auto sv = s.template get<std::int64_t>();
    // The sign test comes first, because casting -1 would make it equal to 2^64-1.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.template get<std::uint64_t>();
  }
  return a.template get<std::int64_t>() == b.template get<std::int64_t>();
}

template <class J>
bool equal_impl(const J& a, const J& b) {
  // Numbers go before the type test, since the signed and unsigned kinds are different types yet
  // may hold the same value.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::null:
      return true;
    case nlohmann::json::value_t::boolean:
      return a.template get<bool>() == b.template get<bool>();
    case nlohmann::json::value_t::string:
      return a.template get_ref<const std::string&>() == b.template get_ref<const std::string&>();
    case nlohmann::json::value_t::array: {
      const auto& x = a.template get_ref<const typename J::array_t&>();
      const auto& y = b.template get_ref<const typename J::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!equal_impl(x[i], y[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::object: {
      // Keys within an object are unique, so equal sizes and finding each key of `a` in `b` are
      // enough. Looking up by key makes member order irrelevant, for ordered JSON as well.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !equal_impl(*it, *other)) return false;
      }
      return true;
    }
    // Binary and discarded values land here and are unequal even to themselves.
    default:
      return false;
  }
}

}  // namespace

bool strict_equal(const nlohmann::json& a, const nlohmann::json& b) { return equal_impl(a, b); }

bool strict_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  return equal_impl(a, b);
}

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // `signbit` also catches negative zero, which `v < 0` would miss, so -0.0 is written as "-0.0".
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (v == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits and the decimal exponent, laid out as ryu lays them out
  // (plain notation from 1e-5 up to below 1e16, else an exponent): the form of our stored
  // records and of the reader's messages.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = sci.find('e');
  // The shortest form of a double has at most 17 significant digits, so the buffer suffices.
  char digits[24];
  int length = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[length++] = c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // `from_chars` does not accept a leading plus sign, which `to_chars` writes for exponents from 0
  // up; a minus it reads itself.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int kk = exp10 + 1;   // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;  // exponent of the last digit
  const std::string_view d(digits, static_cast<std::size_t>(length));
  // Whole numbers: 1500 has digits "15", kk = 4 and k = 2, giving "1500.0". 1e16 has kk = 17 and
  // falls through to "1e16".
  if (k >= 0 && kk <= 16) {
    out += d;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk = 2, giving "12.5".
    out += d.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00123 has digits "123" and kk = -2, so two zeros follow the point. 1e-5 (kk = -4) is still
    // plain; 1e-6 (kk = -5) becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else {
    out += d[0];
    if (length > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

std::string format_float(double v) {
  std::string out;
  append_float(out, v);
  return out;
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// `memcpy` allows any alignment. The caller must have eight readable bytes at `p`; byte order does
// not matter, as the users only ask whether some byte matches.
std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether any of the eight bytes may need escaping: below 0x20, a quotation mark or a reverse
// solidus. May say yes for a byte after one that does; never says no wrongly.
bool may_need_escape(std::uint64_t w) {
  // Subtracting 0x20 sets a byte's high bit when it was smaller, and `~w` drops bytes that had the
  // bit already. A borrow into the next byte is what can cause a false yes.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  // The XOR turns a matching byte into zero, and subtracting 1 from zero sets the high bit that
  // the final mask looks for.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t solidus = w ^ (kOnes * '\\');
  return ((below_space | ((quote - kOnes) & ~quote) | ((solidus - kOnes) & ~solidus)) &
          kHighBits) != 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes from `run` up to `i` are plain and not yet written; they are appended in one piece when
  // an escape or the end is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Long texts are mostly plain: step over eight plain bytes at a time.
    while (i + 8 <= text.size() && !may_need_escape(load8(text.data() + i))) i += 8;
    // The block step can end exactly at the end of the text, where `text[i]` must not be read.
    if (i == text.size()) break;
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be taken for
    // control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// Returns the offset of the first byte of the first bad sequence, or `npos` when there is none,
// also for empty text.
std::size_t first_invalid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && (load8(text.data() + i) & kHighBits) == 0) {
      i += 8;
      continue;
    }
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms, so they are refused with stray continuation
    // bytes and everything above 0xF4.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrowed second-byte ranges refuse overlong forms (0xE0, 0xF0), surrogates (0xED) and
      // code points above U+10FFFF (0xF4). ED A0 80, which would be U+D800, fails because A0
      // exceeds 9F.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is invalid; this must precede the reads of the
    // later bytes.
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

// Scalars are shown with their value, arrays and objects only by kind, so a message does not grow
// with a container's contents.
std::string describe_value(const nlohmann::json& v) {
  using value_t = nlohmann::json::value_t;
  switch (v.type()) {
    case value_t::null:
      return "null";
    case value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case value_t::number_float: {
      std::string out = "floating point `";
      append_float(out, v.get<double>());
      out += '`';
      return out;
    }
    case value_t::string: {
      std::string out = "string ";
      append_quoted(out, v.get_ref<const std::string&>());
      return out;
    }
    case value_t::array:
      return "sequence";
    case value_t::object:
      return "map";
    case value_t::binary:
      return "byte array";
    case value_t::discarded:
    default:
      return "discarded value";
  }
}

std::optional<std::string> json_value_as_text(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Items that are not strings are skipped, so positions may shift: ["a", 1, "b"] gives "a" and "b".
// Anything but an array gives an empty list.
std::vector<std::string> collect_json_array_texts(const nlohmann::json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& item : array) {
    if (auto text = json_value_as_text(item)) out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace qv::json
