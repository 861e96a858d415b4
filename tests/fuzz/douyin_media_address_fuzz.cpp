// libFuzzer target for the Douyin media-address policy. The first byte picks what the rest is:
// an address text for `validate_douyin_media_url` (an accepted address is https on 443 on a
// media domain, and accepted again in its serialised form), 4 or 16 raw bytes of an IPv4 or IPv6
// address (the binary and the text judgement agree, and ::ffff:a.b.c.d is judged as a.b.c.d), or
// any text for `is_public_ip` (true only for a text that is an address).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/replication/douyin_links.h"

namespace {
namespace rep = qv::core::replication;

void check_address_text(std::string_view text) {
  const auto& hosts = rep::builtin_douyin_hosts();
  const auto url = rep::validate_douyin_media_url(text, hosts);
  if (!url) {
    const std::string why = url.error().text();
    if (why != "视频地址无效" && why != "视频地址不在支持的抖音媒体域名中") __builtin_trap();
    return;
  }
  if (!rep::is_https_default_port(*url) || !url->host ||
      !rep::host_matches_domain_list(*url->host, hosts.media_domains)) {
    __builtin_trap();
  }
  const std::string href = url->href();
  if (href.size() <= 8192) {
    const auto again = rep::validate_douyin_media_url(href, hosts);
    if (!again || again->href() != href) __builtin_trap();
  }
}

std::string text_of(int family, const void* bytes) {
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, bytes, out, sizeof out) == nullptr) __builtin_trap();
  return out;
}

void check_v4(const uint8_t* bytes) {
  in_addr v4{};
  std::memcpy(&v4.s_addr, bytes, 4);
  const bool pub = rep::is_public_ipv4(v4);
  if (rep::is_public_ip(text_of(AF_INET, &v4)) != pub) __builtin_trap();
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  std::memcpy(mapped.s6_addr + 12, bytes, 4);
  if (rep::is_public_ipv6(mapped) != pub) __builtin_trap();
  if (rep::is_public_ip(text_of(AF_INET6, &mapped)) != pub) __builtin_trap();
}

void check_v6(const uint8_t* bytes) {
  in6_addr v6{};
  std::memcpy(v6.s6_addr, bytes, 16);
  const bool pub = rep::is_public_ipv6(v6);
  if (rep::is_public_ip(text_of(AF_INET6, &v6)) != pub) __builtin_trap();
  // Only global unicast space can be public.
  if (pub && (bytes[0] & 0xE0) != 0x20 && !IN6_IS_ADDR_V4MAPPED(&v6)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  const std::string_view rest(reinterpret_cast<const char*>(data), size);
  switch (mode) {
    case 0:
      check_address_text(rest);
      break;
    case 1:
      if (size >= 4) check_v4(data);
      break;
    case 2:
      if (size >= 16) check_v6(data);
      break;
    default: {
      if (rep::is_public_ip(rest)) {
        // The whole text is the address: nothing after a NUL is ignored.
        if (rest.find('\0') != std::string_view::npos) __builtin_trap();
        const std::string text(rest);
        in_addr v4{};
        in6_addr v6{};
        if (inet_pton(AF_INET, text.c_str(), &v4) != 1 &&
            inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
          __builtin_trap();
        }
      }
      break;
    }
  }
  return 0;
}
