// The checks of the source browser's outside input: page addresses (typed, sent by the page or
// carried by a drag), the panel rectangle, and the drag notices that the page scripts send as
// refused "quorvelle-explorer" navigations. Pure and thread-safe; kept free of <expected> so
// the fuzz build can take them as they are.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/whatwg_url.h"

namespace qv::browsing::source_browser {

inline constexpr std::string_view kSourceUrlInvalid = "来源网址无效，无法在应用内打开";
inline constexpr std::string_view kSourceUrlRefused =
    "素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页";
inline constexpr std::string_view kSourceBoundsInvalid = "素材发现面板尺寸无效";
inline constexpr std::string_view kNoticeScheme = "quorvelle-explorer";
inline constexpr std::size_t kMaxNoticeBytes = 50'000;
inline constexpr std::size_t kMaxNoticeUrlBytes = 8'192;

// http or https, a host, no user name and no password.
bool is_allowed_source_url(const net::WhatwgUrl& url);

// The parsed address (Unicode White_Space trimmed, then WHATWG parsing), or the refusal text:
// kSourceUrlInvalid when it does not parse, kSourceUrlRefused when it is not allowed.
struct SourceUrlCheck {
  std::optional<net::WhatwgUrl> url;
  std::string_view refusal;
};
SourceUrlCheck classify_source_url(std::string_view text);

inline constexpr std::string_view kCaptureUrlTooLong = "图片地址过长";
inline constexpr std::size_t kMaxCaptureUrlBytes = 8'192;
// The source address check, then a text over 8,192 bytes is kCaptureUrlTooLong: the addresses
// of a dropped picture and of its page.
SourceUrlCheck check_capture_url(std::string_view text);

struct SourceBrowserBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
// Finite, x and y at least 0, width 240 to 10,000 and height 180 to 10,000, limits included.
bool source_bounds_valid(const SourceBrowserBounds& b);

// A drag notice as the back end reads it.
struct DragNotice {
  std::string id;
  std::optional<std::string> image_url;
  std::optional<std::string> page_url;
};
struct ParsedDragNotice {
  bool start = false;
  DragNotice notice;
};

// The notice carried by `address` for the web view whose token is `token`, or nothing for
// anything invalid: another scheme, token or path, over 50,000 bytes, no "data" parameter, JSON
// that is not exactly {id, imageUrl?, pageUrl?} of strings, an id that is not 32 hexadecimal
// digits, or, on a start notice, a missing, over-long or refused address.
std::optional<ParsedDragNotice> parse_drag_notice_address(std::string_view address,
                                                          std::string_view token);

// {"phase","id","imageUrl"}: the payload of the drag event.
nlohmann::ordered_json drag_event_payload(const ParsedDragNotice& notice);

}  // namespace qv::browsing::source_browser
