// Douyin addresses: finding the one share link in a pasted share text, the video id of a page
// address, and the rules a media address must meet before anything downloads it (https on 443,
// on the platform's media domains, resolving only to public addresses). The platform's host
// names are configuration: a built-in table that tests replace.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/whatwg_url.h"
#include "support/app_error.h"

namespace qv::core::replication {

struct DouyinHosts {
  // The two page domains: the main one first.
  std::vector<std::string> page_domains;
  // The web host of each page domain, in the same order; the first is the canonical page host.
  std::vector<std::string> web_hosts;
  std::string short_link_host;
  // The six media domains; a host matches one when equal to it or a subdomain of it.
  std::vector<std::string> media_domains;
};

// The platform's own names.
const DouyinHosts& builtin_douyin_hosts();

// True for https with no user or password on port 443 (given or implied).
bool is_https_default_port(const net::WhatwgUrl& url);
// The 12-24 digit video id of a page address on one of the five share-link hosts.
std::optional<std::string> extract_douyin_video_id(const net::WhatwgUrl& url,
                                                   const DouyinHosts& hosts);
// The one share link of a share text, rebuilt as a page link or a short link.
Result<net::WhatwgUrl> parse_douyin_share_text(std::string_view text, const DouyinHosts& hosts);

// Equal to a domain of the list or ending with "." + one of them, byte for byte.
bool host_matches_domain_list(std::string_view host, const std::vector<std::string>& domains);
// A candidate playback address ("//host/..." taken as https), checked: "视频地址无效" or
// "视频地址不在支持的抖音媒体域名中".
Result<net::WhatwgUrl> validate_douyin_media_url(std::string_view text, const DouyinHosts& hosts);

// Whether an address counts as a public internet address (IPv4-mapped IPv6 judged as IPv4).
bool is_public_ipv4(const in_addr& address);
bool is_public_ipv6(const in6_addr& address);
// The same for an address text (IPv4 dotted or IPv6); false for anything else.
bool is_public_ip(std::string_view address);

}  // namespace qv::core::replication
