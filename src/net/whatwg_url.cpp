/*
 * Turns URL text into a WhatwgUrl and back into text. The one-argument parse_whatwg_url cleans the
 * input and stores the scheme first, because the helpers ask url.special() to choose their
 * delimiters and encoding. It then picks a route: parse_file, parse_authority, or a path without a
 * host. Each route fills the same WhatwgUrl and finishes in parse_tail, which reads what remains
 * of path, query and fragment. A refusal at any step gives no value, so a half-filled URL is not
 * returned. The overload with a base composes an absolute text and hands it to the first parser.
 */
#include "net/whatwg_url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/json_value.h"

namespace qv::net {
namespace {

using Set = bool (*)(unsigned char);

// Bytes above 0x7e are included, so every byte of a multi-byte UTF-8 character gets escaped. A
// space is not in this set, so opaque paths keep inner spaces as they are.
bool c0_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool fragment_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) {
  // The Standard's later addition of '^' is not followed: browsers and Node keep it as is.
  return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
// Contains "@", ":" and "/", so credentials written back by href cannot be mistaken for the
// delimiters around them.
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|';
}

// Escapes one byte if the set contains it: the two bytes of "é" become "%C3%A9". None of the sets
// above contains "%", so existing escapes pass through and encoding a text twice changes nothing
// more. The overload with a base relies on this when it parses the base's parts again.
void append_encoded(std::string& out, char ch, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Without the unsigned cast a byte above 0x7f could be negative, and the shift below would index
  // outside kHex.
  const auto c = static_cast<unsigned char>(ch);
  if (!set(c)) {
    out += ch;
    return;
  }
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string encoded(std::string_view text, Set set) {
  std::string out;
  for (char c : text) append_encoded(out, c, set);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Gives -1 for anything but a hex digit; callers must test the sign before using the value.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is special but has no default port, so it has to be named apart from the table above.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// Stricter than the set for non-special hosts: "%" is refused too, because a domain has already
// been percent-decoded when this is asked.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// ---- IPv6 ----------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Parses the text between the brackets. `piece` is the next slot to fill and `compress` the slot
// just after the one zero piece that "::" stands for at first; the real width of the gap is
// settled at the end.
std::optional<Ipv6> parse_ipv6(std::string_view s) {
  Ipv6 addr{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const std::size_t n = s.size();
  // Reads past the end give a NUL, so lookahead needs no bounds check of its own.
  auto at = [&](std::size_t i) { return i < n ? s[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    // Keeps every write to addr within its eight slots, and refuses a ninth piece.
    if (piece == 8) return std::nullopt;
    if (s[p] == ':') {
      // A second "::" would make the width of both gaps ambiguous.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < n && hex_value(s[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(s[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.' && p < n) {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so step back and read them again
      // as decimal.
      p -= length;
      // The IPv4 tail fills two pieces, so it has to start at slot 6 or earlier.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < n) {
        int part = -1;
        if (seen > 0) {
          if (s[p] == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= n || !is_digit(s[p])) return std::nullopt;
        while (p < n && is_digit(s[p])) {
          const int digit = s[p] - '0';
          if (part == -1) {
            part = digit;
          } else if (part == 0) {
            // A digit after a leading zero is refused: "0" is a valid part, "01" is not.
            return std::nullopt;
          } else {
            part = part * 10 + digit;
          }
          if (part > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one piece: "1.2" gives 1 and then 1 * 0x100 + 2 = 0x0102. That
        // is why `piece` moves on after the second and fourth part only.
        addr[piece] = static_cast<std::uint16_t>(addr[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (p < n && s[p] == ':') {
      ++p;
      // A single colon at the end has no piece after it. "1::" gets past this check because its
      // second colon is still unread here.
      if (p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    addr[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "::1", compress is 1 and piece is 2, so one swap exchanges slot 7 with slot 1 and the 1
    // lands last.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[piece], addr[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be written out.
    return std::nullopt;
  }
  return addr;
}

std::string serialize_ipv6(const Ipv6& addr) {
  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (addr[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && addr[j] == 0) ++j;
    // best_len starts at 1, so a lone zero piece never qualifies, and the strict comparison keeps
    // the first of equally long runs.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // Past the start, the piece before has already written one colon, so one more completes
      // "::". 1,0,0,0,0,0,0,2 becomes "1:", then ":", then "2".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (addr[i] >> shift) & 15;
      // Drops leading zeros but keeps the last digit, so a zero piece outside the chosen run
      // prints as "0".
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 ----------------------------------------------------------------------------------

std::vector<std::string_view> split_dots(std::string_view s) {
  // There is at least one part even for an empty text, so callers may use back(). A trailing dot
  // gives a last empty part. The parts are views into `s`, which must outlive them.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of a dotted IPv4 text: decimal, octal after "0", hex after "0x". Values too large
// for any part saturate, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" with nothing after it counts as 0, since the loop below then has no digits to read. A
  // plain "0" is too short for either prefix and is read as decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // The cap keeps the next multiplication far from 64-bit overflow however long the text is, and
    // still lies above the 2^32 limit that parse_ipv4 applies to a single number.
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(d), 1ull << 40);
  }
  return value;
}

// Decides whether a domain has to be an IPv4 address, looking at the last label and ignoring one
// trailing dot.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // All-digit labels count even when they are no valid number: "a.09" is bad octal, yet it answers
  // true here so that parse_ipv4 refuses the host instead of it passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With k numbers the last one has 5 - k bytes to fill: below 2^32 for one number, below 256 for
  // four.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// ---- hosts ---------------------------------------------------------------------------------

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or malformed escape stays as literal text. Decoding is done once, so "%2541"
    // becomes "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct IdnaDeleter {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// UTS #46 ToASCII with the URL Standard's options: non-transitional, joiners and bidi checked,
// no STD3 rules, no hyphen or DNS-length checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII names are just lowercased and skip ICU. A label starting with "xn--" goes through
  // ICU even when the name is ASCII, so that its Punycode gets checked.
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      punycode = true;
    }
  }
  if (ascii && !punycode) {
    std::string out = domain;
    for (char& c : out) c = lower(c);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, IdnaDeleter> idna(uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
  if (U_FAILURE(status)) return std::nullopt;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // If the result did not fit, ICU would report a buffer overflow in `status`, and the host would
  // be refused rather than cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  const auto length =
      uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // ICU reports faults in the name itself through info.errors, not through `status`. These length,
  // hyphen and empty-label bits are tolerated; any other bit refuses the host.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // The size test refuses a text too short to hold both brackets before substr takes two
    // characters off its length.
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto addr = parse_ipv6(input.substr(1, input.size() - 2));
    if (!addr) return std::nullopt;
    return serialize_ipv6(*addr);
  }
  // Hosts of non-special schemes are neither decoded nor lowercased nor read as IPv4; they are
  // only checked and escaped. An empty host is accepted here.
  if (!special) {
    if (std::any_of(input.begin(), input.end(),
                    [](char c) { return forbidden_host(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    return encoded(input, c0_set);
  }
  const std::string domain = percent_decode(input);
  // Decoding to bytes that are not UTF-8 yields U+FFFD, which IDNA never allows.
  if (json::first_invalid_utf8(domain) != std::string::npos) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Has to come after decoding and IDNA mapping, since both can bring in delimiters: "a%2Fb" has
  // no slash as input but is "a/b" by now, and is refused.
  if (std::any_of(ascii->begin(), ascii->end(),
                  [](char c) { return forbidden_domain(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths ---------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Each dot may be written as "%2e" in either case, so the spellings are two to six characters
// long.
bool double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l(s);
  for (char& c : l) c = lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Reads path segments from `s` at `pos` up to "?" or "#" or the end; gives where it stopped.
std::size_t parse_path(WhatwgUrl& url, std::string_view s, std::size_t pos) {
  // `buffer` holds the current segment already escaped. Since "%" is left alone, a dot written as
  // "%2e" is still recognisable when the segment ends.
  const bool special = url.special();
  std::string buffer;
  for (;; ++pos) {
    const bool end = pos >= s.size();
    const char c = end ? '\0' : s[pos];
    const bool slash = !end && (c == '/' || (special && c == '\\'));
    if (end || slash || c == '?' || c == '#') {
      if (double_dot(buffer)) {
        // With nothing left to remove, ".." has no effect, so a path cannot climb above its root.
        if (!url.path.empty()) url.path.pop_back();
        // A dot segment at the end of the path leaves an empty segment, which becomes the trailing
        // slash: "/a/b/.." gives "a" and "", written "/a/".
        if (!slash) url.path.emplace_back();
      } else if (single_dot(buffer)) {
        if (!slash) url.path.emplace_back();
      } else {
        url.path.push_back(buffer);
      }
      buffer.clear();
      // Stops on the "?" or "#" itself, not after it, because parse_tail looks for that character
      // to tell query from fragment.
      if (!slash) return pos;
    } else {
      append_encoded(buffer, c, path_set);
    }
  }
}

// The path (from a path-start position), then query and fragment.
bool parse_tail(WhatwgUrl& url, std::string_view s, std::size_t pos, bool path_start) {
  // Callers pass false for path_start when they have already stored the path themselves. No input
  // is refused here; the constant true lets callers return the result directly.
  if (path_start) {
    const bool slash = pos < s.size() && (s[pos] == '/' || (url.special() && s[pos] == '\\'));
    if (url.special()) {
      pos = parse_path(url, s, slash ? pos + 1 : pos);
    } else if (pos < s.size() && s[pos] != '?' && s[pos] != '#') {
      pos = parse_path(url, s, slash ? pos + 1 : pos);
    }
  }
  if (pos < s.size() && s[pos] == '?') {
    // The query ends at the first "#", while further "?" characters belong to it. A bare "?"
    // stores an empty query, distinct from no query, and href writes it back.
    const auto hash = s.find('#', pos);
    url.query = encoded(s.substr(pos + 1, hash == s.npos ? s.npos : hash - pos - 1),
                        url.special() ? special_query_set : query_set);
    pos = hash == s.npos ? s.size() : hash;
  }
  if (pos < s.size() && s[pos] == '#') url.fragment = encoded(s.substr(pos + 1), fragment_set);
  return true;
}

// The authority from `s` at `pos`: credentials, host and port; then the rest.
bool parse_authority(WhatwgUrl& url, std::string_view s, std::size_t pos) {
  // A backslash ends the authority just as a slash does, but for special schemes only.
  const bool special = url.special();
  std::size_t end = pos;
  while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' &&
         !(special && s[end] == '\\')) {
    ++end;
  }
  std::string_view authority = s.substr(pos, end - pos);
  // The last "@" ends the credentials and the first ":" inside them splits name from password.
  // "a@b:c:d@h" gives "a%40b", "c%3Ad" and host "h".
  if (const auto at = authority.rfind('@'); at != authority.npos) {
    const auto credentials = authority.substr(0, at);
    const auto colon = credentials.find(':');
    url.username = encoded(credentials.substr(0, colon), userinfo_set);
    if (colon != credentials.npos)
      url.password = encoded(credentials.substr(colon + 1), userinfo_set);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
  }
  std::size_t colon = authority.npos;
  bool brackets = false;
  // Colons inside brackets belong to an IPv6 address; the first one outside starts the port.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') brackets = true;
    if (authority[i] == ']') brackets = false;
    if (authority[i] == ':' && !brackets) {
      colon = i;
      break;
    }
  }
  const auto host_text = authority.substr(0, colon);
  if (host_text.empty() && (special || colon != authority.npos)) return false;
  auto host = parse_host(host_text, special);
  if (!host) return false;
  url.host = std::move(*host);
  if (colon != authority.npos) {
    const auto digits = authority.substr(colon + 1);
    std::uint32_t port = 0;
    for (char c : digits) {
      if (!is_digit(c)) return false;
      port = port * 10 + static_cast<unsigned>(c - '0');
      // Tested after every digit, so a long run of digits is refused before the 32-bit value can
      // overflow.
      if (port > 65535) return false;
    }
    if (!digits.empty() && default_port(url.scheme) != port) {
      url.port = static_cast<std::uint16_t>(port);
    }
  }
  return parse_tail(url, s, end, true);
}

bool parse_file(WhatwgUrl& url, std::string_view s) {
  url.host = "";
  auto slash = [&](std::size_t i) { return i < s.size() && (s[i] == '/' || s[i] == '\\'); };
  // Without two leading slashes there is no host text, and everything is path, query or fragment.
  if (!(slash(0) && slash(1))) return parse_tail(url, s, 0, true);
  std::size_t end = 2;
  while (end < s.size() && !slash(end) && s[end] != '?' && s[end] != '#') ++end;
  const auto host_text = s.substr(2, end - 2);
  if (!host_text.empty()) {
    auto host = parse_host(host_text, true);
    if (!host) return false;
    // "localhost" is stored as the empty host, so both spellings serialize alike.
    url.host = *host == "localhost" ? "" : std::move(*host);
  }
  return parse_tail(url, s, end, true);
}

}  // namespace

bool WhatwgUrl::special() const { return is_special_scheme(scheme); }

// Each segment brings its own leading slash, so an empty last segment shows up as a trailing one.
// An opaque path is a single string, returned without a slash being added.
std::string WhatwgUrl::pathname() const {
  if (opaque_path) return path.empty() ? std::string() : path.front();
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

std::string WhatwgUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
    // Without a host, a path starting with an empty segment would print as "//x" and be read back
    // as host "x". The "/." prevents that: "foo:/.//x" survives a round trip, as the parser drops
    // the dot segment.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<WhatwgUrl> parse_whatwg_url(std::string_view raw) {
  if (json::first_invalid_utf8(raw) != std::string::npos) return std::nullopt;
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  // Tabs and line breaks are removed from the middle as well, so a URL wrapped over several lines
  // still parses.
  std::string in;
  for (char c : raw.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  }
  // A scheme is required here; relative references need the overload with a base.
  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < in.size() &&
         (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) {
    ++i;
  }
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  WhatwgUrl url;
  url.scheme = in.substr(0, i);
  for (char& c : url.scheme) c = lower(c);
  // A view into `in`, which therefore must not change while the helpers run.
  const std::string_view rest = std::string_view(in).substr(i + 1);
  bool ok = false;
  if (url.scheme == "file") {
    ok = parse_file(url, rest);
  } else if (url.special()) {
    // Special schemes accept any number of slashes or backslashes before the host, none included:
    // "http:h" and "http:\\\h" both have host "h".
    std::size_t k = 0;
    while (k < rest.size() && (rest[k] == '/' || rest[k] == '\\')) ++k;
    ok = parse_authority(url, rest, k);
  } else if (rest.starts_with("//")) {
    ok = parse_authority(url, rest, 2);
  } else if (rest.starts_with("/")) {
    // A path without a host. parse_path starts after the first slash and returns where the tail
    // begins, so parse_tail must not read the path again.
    ok = parse_tail(url, rest, parse_path(url, rest, 1), false);
  } else {
    // Anything else, such as "mailto:a@b", keeps its path as one string: no splitting at slashes
    // and no dot segments.
    url.opaque_path = true;
    std::size_t stop = 0;
    while (stop < rest.size() && rest[stop] != '?' && rest[stop] != '#') ++stop;
    url.path.push_back(encoded(rest.substr(0, stop), c0_set));
    ok = parse_tail(url, rest, stop, false);
  }
  if (!ok) return std::nullopt;
  return url;
}

std::optional<WhatwgUrl> parse_whatwg_url(std::string_view input, const WhatwgUrl& base) {
  // Resolving is offered only against a special base with a host; the pieces below are put
  // together as scheme, "//" and host.
  if (!base.host || !base.special()) return std::nullopt;
  std::string r;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') r += c;
  }
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!r.empty() && is_c0_or_space(r.front())) r.erase(r.begin());
  while (!r.empty() && is_c0_or_space(r.back())) r.pop_back();
  // A scheme: letters first, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = std::string::npos;
  if (!r.empty() && std::isalpha(static_cast<unsigned char>(r[0]))) {
    std::size_t i = 1;
    while (i < r.size() && (std::isalnum(static_cast<unsigned char>(r[i])) || r[i] == '+' ||
                            r[i] == '-' || r[i] == '.')) {
      ++i;
    }
    if (i < r.size() && r[i] == ':') colon = i;
  }
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  std::string absolute;
  if (colon != std::string::npos) {
    std::string scheme = r.substr(0, colon);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != base.scheme) {
      absolute = r;
    } else {
      r.erase(0, colon + 1);  // the same special scheme: what follows is resolved as relative
      // With "//" after the scheme the reference is already absolute. Otherwise, with an https
      // base, "https:c" is treated just like "c".
      if (r.size() >= 2 && r[0] == '/' && r[1] == '/') absolute = base.scheme + ":" + r;
    }
  }
  if (absolute.empty()) {
    // The base's credentials carry over to references that name no host of their own. They are
    // stored escaped, so they can be joined as they are.
    std::string credentials = base.username;
    if (!base.password.empty()) credentials += ":" + base.password;
    if (!credentials.empty()) credentials += "@";
    const std::string origin = base.scheme + "://" + credentials + *base.host +
                               (base.port ? ":" + std::to_string(*base.port) : "");
    const std::string path = base.pathname();
    const std::string query = base.query ? "?" + *base.query : "";
    if (r.size() >= 2 && slash(r[0]) && slash(r[1])) {
      // A reference starting with two slashes names its own host and takes only the scheme from
      // the base.
      absolute = base.scheme + ":" + r;
    } else if (!r.empty() && slash(r[0])) {
      absolute = origin + r;
    } else if (r.empty()) {
      // An empty reference gives the base without its fragment.
      absolute = origin + path + query;
    } else if (r[0] == '?') {
      absolute = origin + path + r;
    } else if (r[0] == '#') {
      absolute = origin + path + query + r;
    } else {
      // Replaces what follows the last slash: "c" against "/a/b" gives "/a/c". Dot segments stay
      // in the text for the final parse, so "../c" becomes "/a/../c" and then "/c".
      absolute = origin + path.substr(0, path.rfind('/') + 1) + r;
    }
  }
  // Host checks, escaping and dot segments are all left to this call, so a bad reference gives no
  // value here.
  return parse_whatwg_url(absolute);
}

}  // namespace qv::net
