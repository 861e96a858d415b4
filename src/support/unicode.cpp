#include "support/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

namespace qv::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  char32_t code;  // valid only when ok
  std::size_t len;
  bool ok;
};

// Decodes one character at `i`. For an ill-formed sequence `len` is its maximal subpart: the
// bytes that still form the start of some well-formed sequence (Unicode table 3-7), at least 1.
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t code;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;  // no overlong forms
    else if (b0 == 0xED)
      hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;
    else if (b0 == 0xF4)
      hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {0, len, false};
    const auto b = static_cast<std::uint8_t>(s[i + len]);
    const std::uint8_t l = k == 0 ? lo : 0x80;
    const std::uint8_t h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) return {0, len, false};
    code = (code << 6) | (b & 0x3F);
    ++len;
  }
  return {code, len, true};
}

// Decodes the character that ends just before `end`, the mirror of decode_at for trimming
// from the back. Invalid bytes come back as one-byte non-characters, which is all trimming
// needs (they are never white space).
Decoded decode_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  // Step back over at most three continuation bytes to a lead byte.
  while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  const Decoded d = decode_at(s, start);
  if (d.ok && start + d.len == end) return d;
  return {0, 1, false};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, the bulk of stored ids and JSON, eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    const Decoded d = decode_at(bytes, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string to_valid_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the pending valid run
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (!d.ok) {
      out.append(bytes.substr(run, i - run));
      out.append(kReplacement);
      run = i + d.len;
    }
    i += d.len;
  }
  out.append(bytes.substr(run));
  return out;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    if (!d.ok || !is_white_space(d.code)) break;
    i += d.len;
  }
  return text.substr(i);
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const Decoded d = decode_before(text, end);
    if (!d.ok || !is_white_space(d.code)) break;
    end -= d.len;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

bool is_blank(std::string_view text) { return trim_start_white_space(text).empty(); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    const bool space = d.ok && is_white_space(d.code);
    if (space && start != std::string_view::npos) {
      parts.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  if (start != std::string_view::npos) parts.push_back(text.substr(start));
  return parts;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_at(text, i).len;
  return n;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_scalars && i < text.size(); ++n) i += decode_at(text, i).len;
  return text.substr(0, i);
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    units += d.ok && d.code > 0xFFFF ? 2 : 1;
    i += d.len;
  }
  return units;
}

std::string to_lower(std::string_view text) {
  const std::string repaired = to_valid_utf8_lossy(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(repaired);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace qv::text
