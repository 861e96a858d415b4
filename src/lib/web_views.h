// Child web views docked in a window: what the window shell offers the commands that drive a
// second, untrusted page beside the program's own (no command bridge, no events, its own data
// folder). The GTK shell implements it with WebKitGTK; the test host with a scripted fake.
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
};

}  // namespace qv::lib
