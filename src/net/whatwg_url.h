// Parsing URLs the way browsers do (the WHATWG URL Standard): absolute ones, and relative ones
// against a special base (a link or a Location header).
//
// Addresses typed by a user or sent by a page are judged by what a browser would make of them:
// leading and trailing C0 controls and spaces are dropped, tabs and line breaks removed,
// "http:\\host" and "http:host" are read like "http://host/", the host is lower-cased and
// IDNA-mapped, IPv4 shorthands ("127.1", "0x7f.1") and IPv6 addresses come out in canonical
// form, the scheme's default port is dropped, dot segments are resolved and the characters of
// each component are percent-encoded. The special schemes (http, https, ws, wss, ftp, file) and
// other schemes (opaque paths, opaque hosts) parse as the Standard says; the Windows
// drive-letter quirks of file URLs are not modelled.
//
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::net {

struct WhatwgUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded; empty when none
  std::string password;  // percent-encoded; empty when none
  // The serialised host ("example.com", "127.0.0.1", "[::1]"); nothing for a URL without an
  // authority ("mailto:x"); an empty text for "file:///x".
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // nothing when absent or the scheme's default
  // Path segments (each "/" + segment when serialised), or the opaque path of "mailto:x".
  std::vector<std::string> path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"; "" for a lone "?"
  std::optional<std::string> fragment;  // without "#"; "" for a lone "#"

  bool special() const;
  // The serialised path ("/" for an http URL without one).
  std::string pathname() const;
  // The URL's serialisation (what a browser's `href` gives).
  std::string href() const;
};

// The parsed URL, or nothing when the text is not a valid absolute URL (also for text that is
// not valid UTF-8).
std::optional<WhatwgUrl> parse_whatwg_url(std::string_view input);

// `input` read against `base`, as a browser follows a Location header: an absolute URL of another
// scheme stands alone; anything else ("//host/x", "/x", "x", "../x", "?q", "#f", "", or the
// base's own scheme followed by a relative part) takes what it lacks from `base`. Nothing when
// `base` is not a special URL with a host, or when the result is not a valid URL.
std::optional<WhatwgUrl> parse_whatwg_url(std::string_view input, const WhatwgUrl& base);

}  // namespace qv::net
