/*
 * Checks the address rules and the connection watch without any network or waiting. An address is
 * judged twice: first as text, where the host may be a name or a literal, and then again for the
 * addresses a name resolves to, where a bare IP literal is required. The log form is tested for
 * what it removes, and the watch is driven with times passed in by hand.
 */
#include "collect/ws_server/download_url.h"

#include <gtest/gtest.h>

#include <string>

#include "collect/ws_server/extension_status.h"

namespace qv::collect {
namespace {

TEST(DownloadUrl, SafetyTestOnTheText) {
  const std::pair<std::string, bool> cases[] = {
      {"https://203.0.113.5/a.png", true},
      {"http://example.com/a.png", true},
      {"https://172.32.0.1/a", true},
      {"https://100.128.0.1/a", true},
      {"https://localhost.example.com/a", true},  // only begins with the label
      {"http://LOCALHOST/a", false},
      {"http://localhost:8080/a", false},
      {"http://img.localhost/a", false},
      {"http://a.b.LOCALHOST/a", false},
      {"http://127.0.0.1/a", false},
      {"http://127.1/a", false},  // the parser's dotted form
      {"http://0x7f000001/a", false},
      {"http://10.1.2.3/a", false},
      {"http://172.31.0.1/a", false},
      {"http://100.100.0.1/a", false},
      {"http://169.254.1.1/a", false},
      {"http://192.168.1.1/a", false},
      {"http://0.1.2.3/a", false},
      {"http://224.0.0.1/a", false},
      {"http://255.255.255.255/a", false},
      {"http://[::1]/a", false},
      {"http://[::]/a", false},
      {"http://[ff02::1]/a", false},
      {"http://[fd00::1]/a", false},
      {"http://[fe80::1]/a", false},
      {"http://[::ffff:192.168.1.1]/a", false},
      {"http://[::ffff:203.0.113.5]/a", true},
      {"http://[2001:db8::1]/a", true},
      // IPv4 carried in IPv6 forms is judged by the IPv4 address.
      {"http://[::127.0.0.1]/a", false},
      {"http://[64:ff9b::10.0.0.1]/a", false},
      {"http://[64:ff9b::203.0.113.5]/a", true},
      {"http://[2002:c0a8:0101::1]/a", false},  // 6to4 of 192.168.1.1
      {"http://[2002:cb00:7105::1]/a", true},   // 6to4 of 203.0.113.5
      {"ftp://example.com/a", false},
      {"file:///etc/passwd", false},
      {"data:image/png;base64,AAAA", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, safe] : cases) EXPECT_EQ(is_safe_download_url(url), safe) << url;
}

TEST(DownloadUrl, ResolvedAddresses) {
  // Anything that is not a plain public literal is false, including a scoped address and a host
  // name.
  const std::pair<std::string, bool> cases[] = {
      {"203.0.113.5", true},  {"8.8.8.8", true},       {"127.0.0.1", false},
      {"10.0.0.1", false},    {"::1", false},          {"::ffff:10.0.0.1", false},
      {"2606:4700::1", true}, {"fe80::1%eth0", false}, {"example.com", false},
  };
  for (const auto& [addr, ok] : cases) EXPECT_EQ(is_public_ip_literal(addr), ok) << addr;
}

TEST(DownloadUrl, LogFormDropsQueryAndFragment) {
  EXPECT_EQ(url_for_log("https://cdn.example.com/a.png?sig=SECRET#frag"),
            "https://cdn.example.com/a.png");
  // Text that is no address is still shortened, to 200 characters.
  EXPECT_EQ(url_for_log(std::string(300, 'x')), std::string(200, 'x'));
  std::string cjk;
  // Each of these characters takes three bytes in UTF-8. The cut after 200 characters is at byte
  // 600, so the limit counts characters and does not split one.
  for (int i = 0; i < 201; ++i) cjk += "图";
  EXPECT_EQ(url_for_log(cjk), cjk.substr(0, 200 * 3));
  EXPECT_TRUE(is_http_url("HTTPS://x.test/"));
  EXPECT_FALSE(is_http_url("about:blank"));
}

TEST(ExtensionStatus, SilenceOverThirtySecondsEndsTheConnectionOnce) {
  ExtensionStatus status;
  // Fixed times replace the clock, so the hours below cost nothing.
  const MonotonicTime t0{};
  EXPECT_FALSE(extension_watch_tick(status, t0 + std::chrono::hours(1)));  // never seen
  // True marks the change from silent to connected; a second frame changes nothing and gives
  // false.
  EXPECT_TRUE(note_extension_frame(status, t0));
  EXPECT_FALSE(note_extension_frame(status, t0));
  EXPECT_FALSE(extension_watch_tick(status, t0 + kExtensionSilence));  // exactly 30 s
  EXPECT_TRUE(extension_watch_tick(status, t0 + kExtensionSilence + std::chrono::milliseconds(1)));
  // The end was already reported by the tick before, so further silence is not reported again.
  EXPECT_FALSE(extension_watch_tick(status, t0 + std::chrono::hours(1)));
  EXPECT_FALSE(status.connected.load());
  // After a reported end, the next frame counts as a new connection.
  EXPECT_TRUE(note_extension_frame(status, t0 + std::chrono::hours(2)));
}

}  // namespace
}  // namespace qv::collect
