// libFuzzer target for the Douyin share-text parser: any bytes give one link or one of the three
// refusals, never a crash. A link found is one of the two rebuilt forms, parses again to itself,
// and the text it came from was valid UTF-8 of at most 8000 characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/replication/douyin_links.h"
#include "support/unicode.h"

namespace {

bool all_of_chars(std::string_view s, bool (*ok)(char)) {
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}
bool digit(char c) { return c >= '0' && c <= '9'; }
bool code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '-' || c == '_';
}

// "https://www.douyin.com/video/<12-24 digits>" or "https://v.douyin.com/<code>/".
bool is_rebuilt_link(std::string_view href) {
  constexpr std::string_view page = "https://www.douyin.com/video/";
  constexpr std::string_view short_link = "https://v.douyin.com/";
  if (href.starts_with(page)) {
    const auto id = href.substr(page.size());
    return id.size() >= 12 && id.size() <= 24 && all_of_chars(id, digit);
  }
  if (href.starts_with(short_link) && href.ends_with("/")) {
    const auto code = href.substr(short_link.size(), href.size() - short_link.size() - 1);
    return code.size() >= 3 && code.size() <= 100 && all_of_chars(code, code_char);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rep = qv::core::replication;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& hosts = rep::builtin_douyin_hosts();
  const auto link = rep::parse_douyin_share_text(text, hosts);
  if (!link) {
    const std::string why = link.error().text();
    if (why != "请粘贴抖音分享文案，最多 8000 字" &&
        why != "请提供一个抖音视频链接，支持完整分享文案、分享短链或作品链接" &&
        why != "分享链接无效") {
      __builtin_trap();
    }
    return 0;
  }
  if (!qv::text::is_valid_utf8(text) || qv::text::scalar_count(text) > 8000) __builtin_trap();
  const std::string href = link->href();
  if (!is_rebuilt_link(href) || !rep::is_https_default_port(*link)) __builtin_trap();
  const auto again = rep::parse_douyin_share_text(href, hosts);
  if (!again || again->href() != href) __builtin_trap();
  // A page link names its id; a short link names none.
  const auto id = rep::extract_douyin_video_id(*link, hosts);
  if (id.has_value() != href.starts_with("https://www.douyin.com/video/")) __builtin_trap();
  return 0;
}
