// Reading a dragged picture through the source view's own session, so that the request carries
// the page's cookies and credentials and reaches pictures only a logged-in page may see.
// WebKitGTK has no DevTools protocol: the one call to the shell is the view's own tracked read
// (a download kept apart from the page's, which stay refused), capped while it arrives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/web_views.h"
#include "support/app_error.h"

namespace qv::lib {
class AppHandle;
}
namespace qv::core::local_classification {
class LoopPause;
}
namespace qv::core::local_classification::explorer {
class SourceViews;
}

namespace qv::browsing::source_browser {

inline constexpr std::chrono::milliseconds kViewCallLimit{45'000};
inline constexpr std::size_t kMaxCapturedImageBytes = 52'428'800;

inline constexpr std::string_view kCallHandOverFailed = "浏览器取图初始化失败：";
inline constexpr std::string_view kCallTimedOut = "浏览器读取图片超时，请重试";
inline constexpr std::string_view kViewClosed = "浏览器已关闭，无法读取图片";
inline constexpr std::string_view kCallFailed = "浏览器无法读取这张图片，请刷新网页后重试";
inline constexpr std::string_view kPageNotReady = "网页尚未就绪";
inline constexpr std::string_view kNoImageContent = "网站没有返回图片内容";
inline constexpr std::string_view kImageTooLarge = "图片超过 50 MiB 上限";
inline constexpr std::string_view kNotAnImage = "网站返回的内容不是可识别图片";
inline constexpr std::string_view kEmptyImage = "网站返回了空图片";

// "网站未允许读取图片（HTTP <status>），请确认已登录或刷新网页"; null without a status.
std::string refused_status_text(int status);

// Hands one read of `url` (at most `max_bytes`) to the shell's UI thread for the view `label`
// and waits until `kViewCallLimit` after the hand-over, timed by `clock` (none: a steady timer).
// Other errors: the hand-over failed ("浏览器取图初始化失败：" + the shell's text), the time
// passed, the view dropped the read ("浏览器已关闭，无法读取图片"), the read failed in the engine
// (its text is dropped).
boost::asio::awaitable<Result<lib::ViewResource>> call_devtools_method(
    lib::WebViews& views, std::string label, std::string url, std::size_t max_bytes,
    std::shared_ptr<core::local_classification::LoopPause> clock = nullptr);

// The picture's bytes read through the view: a status other than 2xx, more than 50 MiB,
// nothing, or bytes that are not a recognised picture are Other errors with the user's texts.
boost::asio::awaitable<Result<std::string>> fetch_image_via_devtools(
    lib::WebViews& views, std::string label, std::string url,
    std::shared_ptr<core::local_classification::LoopPause> clock = nullptr);

// The explorer analysis's view of the source browser: the "source-discovery" view of `app`'s
// window shell while it exists. `app` outlives what this returns.
std::shared_ptr<core::local_classification::explorer::SourceViews> app_source_views(
    lib::AppHandle& app);

}  // namespace qv::browsing::source_browser
