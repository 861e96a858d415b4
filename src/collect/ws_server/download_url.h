// The address tests of collected downloads: which URLs the collect server may fetch, which
// resolved addresses it may connect to, and the log form of an address. Pure and thread-safe;
// kept free of <expected> so the fuzz build can take them as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::collect {

// The download-URL safety test on the text alone: http or https, a host, not localhost or a
// name under ".localhost", and an IP literal only when is_public_ip_literal holds. Other names
// pass; that they resolve to public addresses is checked at connect time.
bool is_safe_download_url(std::string_view url);

// Whether a numeric address (IPv4 dotted or IPv6, without brackets) lies outside the loopback,
// private, link-local, shared, multicast and reserved ranges. IPv6 forms that carry an IPv4
// address (::ffff:a.b.c.d, ::a.b.c.d, 64:ff9b::/96 and 6to4 2002::/16) are judged by that IPv4
// address. Text that is no address gives false.
bool is_public_ip_literal(std::string_view address);

// True when the text parses as an absolute URL whose scheme is exactly http or https.
bool is_http_url(std::string_view text);

// The form of an address in log lines: the URL without its query and fragment (signed tokens
// live there) when it parses, else its first 200 characters.
std::string url_for_log(std::string_view url);

}  // namespace qv::collect
