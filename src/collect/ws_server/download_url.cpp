/*
 * Decides from the text of a URL, or from a numeric address, whether a download may go there, and
 * shortens URLs for the log. is_safe_download_url parses the URL and sends bracketed literals
 * through is_public_ip_literal and IPv4 ones straight to is_public_ipv4; names outside localhost
 * pass without being resolved. The functions keep no state between calls.
 */
#include "collect/ws_server/download_url.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "net/whatwg_url.h"

namespace qv::collect {

namespace {

// Only s is folded, so suffix must be given in lower case.
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s.remove_prefix(s.size() - suffix.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool is_public_ipv4(const std::uint8_t a[4]) {
  const std::uint8_t o0 = a[0], o1 = a[1];
  if (o0 == 0 || o0 == 10 || o0 == 127) return false;
  // The mask keeps the top two bits: 64 to 127 give 64 and are refused, while 128 gives 128 and
  // passes.
  if (o0 == 100 && (o1 & 0xC0) == 64) return false;  // 100.64.0.0/10
  if (o0 == 169 && o1 == 254) return false;
  if (o0 == 172 && (o1 & 0xF0) == 16) return false;  // 172.16.0.0/12
  if (o0 == 192 && o1 == 168) return false;
  // Covers multicast, the reserved block above it and 255.255.255.255.
  if (o0 >= 224) return false;
  return true;
}

bool is_public_ipv6(const std::uint8_t a[16]) {
  static constexpr std::uint8_t kZero[16] = {};
  if (std::memcmp(a, kZero, 16) == 0) return false;  // ::
  std::uint8_t loopback[16] = {};
  loopback[15] = 1;
  if (std::memcmp(a, loopback, 16) == 0) return false;      // ::1
  if (a[0] == 0xFF) return false;                           // ff00::/8
  if ((a[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // fe80::/10
  // Forms that reach an IPv4 host: judged by that host.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped, 12) == 0) return is_public_ipv4(a + 12);
  if (std::memcmp(a, kZero, 12) == 0) return is_public_ipv4(a + 12);  // ::a.b.c.d
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a, kNat64, 12) == 0) return is_public_ipv4(a + 12);
  if (a[0] == 0x20 && a[1] == 0x02) return is_public_ipv4(a + 2);  // 2002::/16
  return true;
}

}  // namespace

bool is_public_ip_literal(std::string_view address) {
  // inet_pton reads up to a NUL: the rest of the text would pass unseen.
  if (address.size() > 64 || address.find('\0') != std::string_view::npos) return false;
  const std::string text(address);
  std::uint8_t bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return is_public_ipv4(bytes);
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return is_public_ipv6(bytes);
  return false;
}

bool is_safe_download_url(std::string_view url) {
  const auto parsed = net::parse_whatwg_url(url);
  if (!parsed) return false;
  if (parsed->scheme != "http" && parsed->scheme != "https") return false;
  if (!parsed->host || parsed->host->empty()) return false;
  std::string_view host = *parsed->host;
  // The character before the suffix must be a dot: "a.localhost" is refused, "mylocalhost" passes
  // as an ordinary name.
  if (ends_with_ascii_ci(host, "localhost") &&
      (host.size() == 9 || host[host.size() - 10] == '.')) {
    return false;
  }
  // Brackets mark an IPv6 literal in a URL; inet_pton does not accept them, so they are cut off.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return is_public_ip_literal(host.substr(1, host.size() - 2));
  }
  // The parser gives an IPv4 host in its dotted form; a name never reads as one.
  std::uint8_t v4[4];
  const std::string host_text(host);
  if (::inet_pton(AF_INET, host_text.c_str(), v4) == 1) return is_public_ipv4(v4);
  return true;
}

bool is_http_url(std::string_view text) {
  const auto parsed = net::parse_whatwg_url(text);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

std::string url_for_log(std::string_view url) {
  if (auto parsed = net::parse_whatwg_url(url)) {
    parsed->query.reset();
    parsed->fragment.reset();
    return parsed->href();
  }
  // The first 200 characters, never cutting a UTF-8 sequence.
  std::size_t i = 0;
  // Steps by the length each lead byte announces; a stray byte counts as one character, so the
  // loop always moves on.
  for (int chars = 0; i < url.size() && chars < 200; ++chars) {
    const auto lead = static_cast<unsigned char>(url[i]);
    std::size_t len = lead < 0x80           ? 1
                      : (lead >> 5) == 0x6  ? 2
                      : (lead >> 4) == 0xE  ? 3
                      : (lead >> 3) == 0x1E ? 4
                                            : 1;
    // Keeps i within the text when its last sequence is incomplete.
    if (i + len > url.size()) len = url.size() - i;
    i += len;
  }
  return std::string(url.substr(0, i));
}

}  // namespace qv::collect
