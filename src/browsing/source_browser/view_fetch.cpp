/*
 * Reads pictures through the source view and presents that view to the explorer analysis. A
 * request passes from the adapter to fetch_image_via_devtools, which awaits call_devtools_method
 * and then judges status, size and content. The shell answers through a callback into a one-shot
 * channel, which is raced against a time limit. The adapters keep only a reference to the app and
 * ask for its web views on each call.
 */
#include "browsing/source_browser/view_fetch.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <span>
#include <utility>

#include "browsing/source_browser/source_browser.h"
#include "collect/image_sniff.h"
#include "core/local_classification/auto_classification.h"
#include "core/local_classification/explorer/once_channel.h"
#include "core/local_classification/explorer/source_view.h"
#include "lib/app_handle.h"

namespace qv::browsing::source_browser {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::local_classification::explorer::OnceChannel;

AppError other(std::string_view text) { return AppError::other(std::string(text)); }

// The interface reports errors as plain strings, so each AppError is formatted here and its kind
// is lost to the caller.
class AppSourceView final : public core::local_classification::explorer::SourceView {
 public:
  AppSourceView(lib::AppHandle& app) : app_(app) {}

  std::expected<std::string, std::string> current_url() override {
    auto* views = app_.web_views();
    if (!views)
      return std::unexpected(std::string(core::local_classification::explorer::kNoSourceView));
    auto url = views->current_url(kSourceViewLabel);
    if (!url) return std::unexpected(format_app_error(url.error()));
    return *url;
  }

  asio::awaitable<std::expected<std::string, std::string>> fetch_image(
      std::string image_url) override {
    auto* views = app_.web_views();
    if (!views) co_return std::unexpected(std::string(kViewClosed));
    auto bytes =
        co_await fetch_image_via_devtools(*views, std::string(kSourceViewLabel), image_url);
    if (!bytes) co_return std::unexpected(format_app_error(bytes.error()));
    co_return std::move(*bytes);
  }

 private:
  lib::AppHandle& app_;
};

class AppSourceViews final : public core::local_classification::explorer::SourceViews {
 public:
  explicit AppSourceViews(lib::AppHandle& app) : app_(app) {}
  // The view's existence is tested only at this moment. The returned object does not keep the view
  // open, so later calls can still fail.
  std::shared_ptr<core::local_classification::explorer::SourceView> find_source_view() override {
    auto* views = app_.web_views();
    if (!views || !views->has_child(kSourceViewLabel)) return nullptr;
    return std::make_shared<AppSourceView>(app_);
  }

 private:
  lib::AppHandle& app_;
};

}  // namespace

std::string refused_status_text(int status) {
  // A status of 403 reads "HTTP 403"; zero or a negative number means that there was none and
  // reads "HTTP null".
  return "网站未允许读取图片（HTTP " + (status > 0 ? std::to_string(status) : "null") +
         "），请确认已登录或刷新网页";
}

asio::awaitable<Result<lib::ViewResource>> call_devtools_method(
    lib::WebViews& views, std::string label, std::string url, std::size_t max_bytes,
    std::shared_ptr<core::local_classification::LoopPause> clock) {
  auto [tx, rx] = OnceChannel<lib::ViewResource>::make();
  // Whoever holds the last copy of the handler closes the channel when it is dropped unrun.
  auto sender = std::make_shared<OnceChannel<lib::ViewResource>::Sender>(std::move(tx));
  auto started =
      views.fetch_resource(label, std::move(url), max_bytes,
                           [sender](lib::ViewResource r) { sender->send(std::move(r)); });
  // Drops this coroutine's own copy. If it stayed, the channel would remain open during the wait,
  // and a read dropped by the view would end as a timeout instead of at once.
  sender.reset();
  if (!started) {
    co_return fail(
        AppError::other(std::string(kCallHandOverFailed) + format_app_error(started.error())));
  }
  if (!clock) clock = core::local_classification::steady_loop_pause();
  // The first to finish cancels the other. Index 0 is the channel and index 1 the clock, so
  // swapping the operands would swap the meaning of the test below. The limit of 45,000 ms starts
  // only after the hand-over.
  auto first = co_await (rx.wait() || clock->wait(kViewCallLimit));
  if (first.index() == 1) co_return fail(other(kCallTimedOut));
  // The wait also ends when the channel closes without a value; nothing to take then means that
  // the handler was dropped unrun.
  auto answer = rx.try_take();
  if (!answer) co_return fail(other(kViewClosed));
  if (answer->error) co_return fail(other(kCallFailed));
  co_return std::move(*answer);
}

asio::awaitable<Result<std::string>> fetch_image_via_devtools(
    lib::WebViews& views, std::string label, std::string url,
    std::shared_ptr<core::local_classification::LoopPause> clock) {
  auto read = co_await call_devtools_method(views, std::move(label), std::move(url),
                                            kMaxCapturedImageBytes, std::move(clock));
  if (!read) co_return fail(read.error());
  // The status comes first, so a 403 that carries an HTML page is reported as a refusal with its
  // number, not as an unrecognised picture.
  if (read->status < 200 || read->status > 299) {
    co_return fail(AppError::other(refused_status_text(read->status)));
  }
  // Tested before the content, so a read over the cap of 52,428,800 bytes (50 × 1,024 × 1,024) is
  // reported by its size, whatever bytes came with it.
  if (read->too_large) co_return fail(other(kImageTooLarge));
  if (read->body.empty()) co_return fail(other(kEmptyImage));
  // The span borrows the body without a copy, so the body may be moved out only after the
  // sniffing.
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(read->body.data()),
                        read->body.size());
  if (!collect::sniff_image_format(bytes)) co_return fail(other(kNotAnImage));
  co_return std::move(read->body);
}

std::shared_ptr<core::local_classification::explorer::SourceViews> app_source_views(
    lib::AppHandle& app) {
  return std::make_shared<AppSourceViews>(app);
}

}  // namespace qv::browsing::source_browser
