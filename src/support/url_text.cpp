/*
 * Converts between raw bytes and their "%XY" form, and looks up values in form queries. Path
 * decoding goes through Boost and leaves "+" alone, while form decoding is a single hand-written
 * pass that turns "+" into a space. The query lookup runs that form decoder on one name or value
 * at a time.
 */
#include "support/url_text.h"

#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/pct_string_view.hpp>

namespace qv::text {
namespace {

bool is_escape_at(std::string_view text, std::size_t i) {
  namespace grammar = boost::urls::grammar;
  return i + 2 < text.size() && grammar::hexdig_value(text[i + 1]) >= 0 &&
         grammar::hexdig_value(text[i + 2]) >= 0;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  if (auto strict = boost::urls::make_pct_string_view(text)) return strict->decode();
  // Boost refuses the whole text over one stray "%"; the page server has always kept such a
  // sign as it stands, so it is escaped as itself ("%25") and the text decoded again.
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && !is_escape_at(text, i)) {
      escaped += "%25";
    } else {
      escaped += text[i];
    }
  }
  // Every "%" left now starts a valid escape, so this parse succeeds: "5%%41" became "5%25%41" and
  // decodes to "5%A".
  return boost::urls::make_pct_string_view(escaped)->decode();
}

std::string percent_encode(std::string_view text, std::string_view also_keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give a table index of 8 to 15 below, not a negative one:
  // 0xE5 becomes "%E5".
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' ||
                       also_keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      // With the loop's own step this passes the whole escape, so a decoded byte is not read
      // again: "%2B" gives "+", not a space.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> first_form_value(std::string_view query, std::string_view name) {
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // Pairs are split before decoding, so an escaped "&" or "=" stays inside its name or value.
      // Only the first "=" separates: "a=1=2" gives "1=2".
      if (form_decode(pair.substr(0, eq)) == name) {
        return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace qv::text
