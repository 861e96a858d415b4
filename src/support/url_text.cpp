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
  return boost::urls::make_pct_string_view(escaped)->decode();
}

std::string percent_encode(std::string_view text, std::string_view also_keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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

}  // namespace qv::text
