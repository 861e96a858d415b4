// Child web views docked in a window, and windows of their own holding one web view: what the
// window shell offers the commands that drive an untrusted page beside the program's own (no
// command bridge, no events, its own data folder). The GTK shell implements it with WebKitGTK;
// the tests with a scripted fake.
// Every operation is carried out on the shell's UI thread; a failure's text is the shell's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::lib {

enum class PageLoad { Started, Finished };

// The status event of the source view: the page it goes to or shows, and whether it loads.
struct SourceBrowserStatus {
  std::string url;
  bool loading = false;
  static constexpr auto json_record =
      json::record({.name = "SourceBrowserStatus"}, json::field("url", &SourceBrowserStatus::url),
                   json::field("loading", &SourceBrowserStatus::loading));
};

// What a view's own session answered for one address (its cookies and credentials went along).
struct ViewResource {
  int status = 0;                    // the response's HTTP status; 0 when there was no response
  std::string body;                  // what arrived, up to the limit
  bool too_large = false;            // more than the limit arrived; reading stopped there
  std::optional<std::string> error;  // the engine's text when the read failed
};

struct ChildWebViewRequest {
  std::string label;
  std::string parent;  // the label of the window it is docked in
  std::string url;     // the first page
  // Cookies, storage and cache of the visited sites; the shell creates it when missing.
  std::filesystem::path data_dir;
  // Run in the top-level document only, before the page's own scripts, on every load.
  std::vector<std::string> init_scripts;
  // All handlers run on the UI thread and must not block.
  // Whether the top-level document may go to `url`.
  std::function<bool(const std::string& url)> on_navigation;
  // The page asked for a new window; it is always denied.
  std::function<void(const std::string& url)> on_new_window;
  // Whether a download the page started may go on.
  std::function<bool(const std::string& url)> on_download;
  std::function<void(PageLoad, const std::string& url)> on_page_load;
  std::function<void(const std::string& title)> on_title;
};

// A window of its own holding one web view; both carry `view.label` (`view.parent` is unused).
struct WebWindowRequest {
  ChildWebViewRequest view;
  std::string title;
  double width = 0, height = 0;  // inner size, logical pixels
  // Shown and focused; else created hidden and without focus.
  bool visible = false;
  // The window was destroyed (closed by the user or by close_window); UI thread, once.
  std::function<void()> on_closed;
  // Tests only: every request of the view goes through this HTTP proxy, and the certificates it
  // presents are accepted. Empty in the product.
  std::string test_proxy;
};

// The view's network as the DevTools protocol would report it: "Network.responseReceived"
// {requestId, response: {url}}, "Network.loadingFinished" {requestId, encodedDataLength when
// known} and "Network.loadingFailed" {requestId}. Runs on the UI thread, in the engine's order.
// For a finished request, true asks the shell to keep its body for response_body.
using NetworkEventHandler =
    std::function<bool(std::string_view event, const nlohmann::json& params)>;

// A script's value written as JSON text, or the engine's failure.
struct ScriptValue {
  std::optional<std::string> json;
  std::optional<std::string> error;
};

class WebViews {
 public:
  virtual ~WebViews() = default;

  virtual bool has_window(std::string_view label) = 0;
  virtual bool has_child(std::string_view label) = 0;
  // Adds the view to its parent window at (x, y) with the given size, in logical pixels.
  virtual Result<void> create_child(ChildWebViewRequest wanted, double x, double y, double width,
                                    double height) = 0;
  virtual Result<void> set_position(std::string_view label, double x, double y) = 0;
  virtual Result<void> set_size(std::string_view label, double width, double height) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  virtual Result<void> focus(std::string_view label) = 0;
  virtual Result<void> navigate(std::string_view label, std::string_view url) = 0;
  virtual Result<void> reload(std::string_view label) = 0;
  // Runs `script` in the top-level document; its value is not waited for.
  virtual Result<void> run_script(std::string_view label, std::string_view script) = 0;
  // The address the view shows now. Does not wait for the UI thread.
  virtual Result<std::string> current_url(std::string_view label) = 0;
  // Reads `url` through the view's own session, stopping once more than `max_bytes` arrived.
  // `done` runs once on the UI thread, or is destroyed without running when the view or the
  // engine drops the read. The view's own download policy does not apply to this read.
  virtual Result<void> fetch_resource(std::string_view label, std::string url,
                                      std::size_t max_bytes,
                                      std::function<void(ViewResource)> done) = 0;
  // The directory of "settings.json", where the views' data folders lie.
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  // Windows of their own. A window labelled like an existing window or view is refused.
  virtual Result<void> open_window(WebWindowRequest wanted) {
    return fail(AppError::other("no web-view windows here: " + wanted.view.label));
  }
  // Destroys the window `label` (its on_closed runs).
  virtual Result<void> close_window(std::string_view label) { return missing(label); }
  virtual Result<void> set_muted(std::string_view label, bool muted) {
    (void)muted;
    return missing(label);
  }
  // Subscribes `handler` to the view's network events for the rest of its life.
  virtual Result<void> observe_network(std::string_view label, NetworkEventHandler handler) {
    (void)handler;
    return missing(label);
  }
  // The body of a finished request kept for it (see NetworkEventHandler), at most `max_bytes`.
  // `done` runs once on the UI thread, or is destroyed without running when the view goes.
  virtual Result<void> response_body(std::string_view label, std::string request_id,
                                     std::size_t max_bytes,
                                     std::function<void(ViewResource)> done) {
    (void)request_id, (void)max_bytes, (void)done;
    return missing(label);
  }
  // Runs `script` in the top-level document; `done` gets its value as JSON, as `done` of
  // response_body does.
  virtual Result<void> evaluate_script(std::string_view label, std::string script,
                                       std::function<void(ScriptValue)> done) {
    (void)script, (void)done;
    return missing(label);
  }
  // The view's cookies for `url` as a Cookie header ("name=value; ..."). Waits for the UI
  // thread: never call it there.
  virtual Result<std::string> cookie_header(std::string_view label, const std::string& url) {
    (void)url;
    return fail(missing(label).error());
  }

 protected:
  static Result<void> missing(std::string_view label) {
    return fail(AppError::other("no web view labelled " + std::string(label)));
  }
};

}  // namespace qv::lib
