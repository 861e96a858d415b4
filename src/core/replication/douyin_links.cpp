/*
 * Judges Douyin addresses by their text or bytes alone, without touching the network. A share text
 * is cut into pieces, each https link on a known host is rebuilt in one canonical form, and
 * exactly one distinct link must remain. Media addresses are parsed and held against the media
 * domains, and numeric addresses are sorted into public and not public. The host rules come from
 * the table passed in, so the functions keep no state between calls.
 */
#include "core/replication/douyin_links.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "support/unicode.h"
#include "support/url_text.h"

namespace qv::core::replication {

namespace {

constexpr char kShareTextRefusal[] = "请粘贴抖音分享文案，最多 8000 字";
constexpr char kOneLink[] = "请提供一个抖音视频链接，支持完整分享文案、分享短链或作品链接";
constexpr char kBadMediaHost[] = "视频地址不在支持的抖音媒体域名中";

// Decodes one UTF-8 scalar at `i`, advancing it; the text is valid UTF-8.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length, and each further byte adds six bits. For "。" (E3 80 82) the
  // length is 3 and v goes from 0x3 to 0xC0 to 0x3002.
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) {
    v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return v;
}

// Brackets and quotes count as separators because share texts may wrap a link in them, and they
// would otherwise end up inside the address.
bool is_separator(char32_t c) {
  if (text::is_white_space(c)) return true;
  static constexpr char32_t kMarks[] = {U'<', U'>', U'[',  U']', U'（', U'）', U'(',
                                        U')', U'"', U'\'', U'“', U'”',  U'‘',  U'’'};
  return std::find(std::begin(kMarks), std::end(kMarks), c) != std::end(kMarks);
}

// Stripped only from the end of a link, since marks such as '.', ':' and '?' are a normal part of
// an address.
bool is_trailing_punctuation(char32_t c) {
  static constexpr char32_t kMarks[] = {U'.', U',',  U'，', U'。', U'！', U'!', U'；',
                                        U';', U'：', U':',  U'、', U'?',  U'？'};
  return std::find(std::begin(kMarks), std::end(kMarks), c) != std::end(kMarks);
}

// The pieces are views into the text, which must outlive them. Runs of separators produce no empty
// pieces.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = next_scalar(text, i);
    if (is_separator(c)) {
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

// Strips trailing punctuation scalars.
std::string_view strip_trailing(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that a multi-byte mark is
    // decoded and removed whole.
    std::size_t begin = s.size() - 1;
    while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    std::size_t i = begin;
    if (!is_trailing_punctuation(next_scalar(s, i))) return s;
    s = s.substr(0, begin);
  }
}

// Hosts must match exactly here; unlike media hosts, other subdomains are not accepted.
bool is_share_host(const std::string& host, const DouyinHosts& hosts) {
  if (host == hosts.short_link_host) return true;
  for (const auto& h : hosts.page_domains) {
    if (host == h) return true;
  }
  for (const auto& h : hosts.web_hosts) {
    if (host == h) return true;
  }
  return false;
}

std::optional<std::string> first_query_value(const std::optional<std::string>& query,
                                             std::string_view name) {
  if (!query) return std::nullopt;
  return text::first_form_value(*query, name);
}

// True for empty text, so the caller has to check the length itself.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_short_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

const DouyinHosts& builtin_douyin_hosts() {
  // The initialisers follow the member order of DouyinHosts. The first web host is the one used in
  // rebuilt page links, so that list must not be empty.
  static const DouyinHosts hosts{{"douyin.com", "iesdouyin.com"},
                                 {"www.douyin.com", "www.iesdouyin.com"},
                                 "v.douyin.com",
                                 {"douyinvod.com", "douyincdn.com", "zjcdn.com", "bytecdn.cn",
                                  "bytevcloudcdn.com", "amemv.com"}};
  return hosts;
}

bool is_https_default_port(const net::WhatwgUrl& url) {
  return url.scheme == "https" && url.username.empty() && url.password.empty() &&
         (!url.port || *url.port == 443);
}

std::optional<std::string> extract_douyin_video_id(const net::WhatwgUrl& url,
                                                   const DouyinHosts& hosts) {
  if (!url.host || !is_share_host(*url.host, hosts)) return std::nullopt;
  // Trailing slashes are removed first, so "/video/1234567890123/" leaves only digits, and a bare
  // "/" becomes the empty path that selects modal_id.
  std::string path = url.pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::optional<std::string> candidate;
  if (path.starts_with("/video/")) {
    candidate = path.substr(7);
  } else if (path.starts_with("/share/video/")) {
    candidate = path.substr(13);
  } else if (path.empty()) {
    candidate = first_query_value(url.query, "modal_id");
  }
  // The digit test also refuses ids followed by more path, such as "/video/1234567890123/x".
  if (!candidate || candidate->size() < 12 || candidate->size() > 24 || !all_digits(*candidate))
    return std::nullopt;
  return candidate;
}

Result<net::WhatwgUrl> parse_douyin_share_text(std::string_view text, const DouyinHosts& hosts) {
  // Validity is tested before anything else because next_scalar decodes without checking.
  if (!text::is_valid_utf8(text) || text::is_blank(text) || text::scalar_count(text) > 8000) {
    return fail(AppError::other(kShareTextRefusal));
  }
  std::vector<std::string> links;
  for (std::string_view piece : split_pieces(text)) {
    // Searched for inside the piece, since words may stand directly before the link without a
    // space.
    const auto at = piece.find("https://");
    if (at == std::string_view::npos) continue;
    const std::string_view candidate = strip_trailing(piece.substr(at));
    auto url = net::parse_whatwg_url(candidate);
    // Links that do not qualify are skipped rather than refused, so a foreign address in the text
    // does no harm.
    if (!url || !is_https_default_port(*url) || !url->host || !is_share_host(*url->host, hosts))
      continue;
    std::string link;
    // Rebuilding drops the query and the original host, so "/share/video/1234567890123/?x=1" on
    // one web host and "/video/1234567890123" on another become the same link and count once.
    if (auto id = extract_douyin_video_id(*url, hosts)) {
      link = "https://" + hosts.web_hosts.front() + "/video/" + *id;
    } else if (*url->host == hosts.short_link_host) {
      const std::string path = url->pathname();
      std::string_view code = path;
      while (!code.empty() && code.front() == '/') code.remove_prefix(1);
      while (!code.empty() && code.back() == '/') code.remove_suffix(1);
      // A slash left inside the code fails the character test, so only a single path segment
      // passes.
      if (code.size() < 3 || code.size() > 100 ||
          !std::all_of(code.begin(), code.end(), is_short_code_char))
        continue;
      link = "https://" + hosts.short_link_host + "/" + std::string(code) + "/";
    } else {
      continue;
    }
    if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(link);
  }
  // No link and several different links get the same message.
  if (links.size() != 1) return fail(AppError::other(kOneLink));
  auto parsed = net::parse_whatwg_url(links.front());
  if (!parsed) return fail(AppError::other("分享链接无效"));
  return std::move(*parsed);
}

bool host_matches_domain_list(std::string_view host, const std::vector<std::string>& domains) {
  for (const auto& d : domains) {
    if (host == d) return true;
    // The size test demands at least one character before the dot and keeps the index in range.
    // With "zjcdn.com" in the list, "x.zjcdn.com" has its dot at index 11 - 9 - 1 = 1 and matches,
    // while "xzjcdn.com" does not.
    if (host.size() > d.size() + 1 && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

Result<net::WhatwgUrl> validate_douyin_media_url(std::string_view text, const DouyinHosts& hosts) {
  std::string full(text);
  if (full.size() >= 2 && full.starts_with("//")) full = "https:" + full;
  auto url = net::parse_whatwg_url(full);
  if (!url) return fail(AppError::other("视频地址无效"));
  // The length is that of the completed text, including an added "https:".
  if (full.size() > 8192 || !is_https_default_port(*url) || !url->host ||
      !host_matches_domain_list(*url->host, hosts.media_domains)) {
    return fail(AppError::other(kBadMediaHost));
  }
  return std::move(*url);
}

bool is_public_ipv4(const in_addr& address) {
  // In host byte order the table and the shifts below work the same on any machine.
  const std::uint32_t a = ntohl(address.s_addr);
  struct Range {
    std::uint32_t base;
    int bits;
  };
  static constexpr Range kPrivate[] = {{0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10},
                                       {0x7F000000, 8},  {0xA9FE0000, 16}, {0xAC100000, 12},
                                       {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16},
                                       {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}};
  for (const auto& r : kPrivate) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0 bits. For 12 bits
    // the mask is 0xFFF00000, so base 0xAC100000 covers everything up to 0xAC1FFFFF.
    const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    if ((a & mask) == r.base) return false;
  }
  // First octets from 224 up are multicast, reserved and broadcast addresses.
  return (a >> 24) < 224;
}

bool is_public_ipv6(const in6_addr& address) {
  const auto* b = address.s6_addr;
  // Must come before the prefix tests: mapped addresses begin with zero bytes, so the 2000::/3
  // test would refuse even those that hold a public IPv4 address. The last four bytes are already
  // in network order, as in_addr expects.
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    in_addr v4{};
    std::memcpy(&v4.s_addr, b + 12, 4);
    return is_public_ipv4(v4);
  }
  if ((b[0] & 0xE0) != 0x20) return false;                         // outside 2000::/3
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] <= 0x01) return false;  // 2001::/23
  // The documentation prefix, which the test above misses because 0x0d is greater than 0x01.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;
  return true;
}

bool is_public_ip(std::string_view address) {
  // inet_pton would stop at a NUL and judge only the text before it.
  if (address.find('\0') != std::string_view::npos) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return is_public_ipv4(v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return is_public_ipv6(v6);
  return false;
}

}  // namespace qv::core::replication
