// Child web views without a browser engine: records every operation in order, keeps each view's
// place, visibility and history, and fails any operation a test names. A test drives the pages
// itself through the handlers the view was created with (navigate(), finish_load(), ...).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/web_views.h"

namespace qv::test {

class ScriptedWebViews : public lib::WebViews {
 public:
  struct View {
    lib::ChildWebViewRequest wanted;
    double x = 0, y = 0, width = 0, height = 0;
    bool visible = true;
    bool focused = false;
    std::vector<std::string> history;  // pages loaded, in order
    std::vector<std::string> scripts;  // scripts run, in order
    // A window of its own (open_window): its request, without the view's part.
    std::optional<lib::WebWindowRequest> window;
    bool muted = false;
    std::vector<lib::NetworkEventHandler> observers;
  };

  bool has_window(std::string_view label) override;
  bool has_child(std::string_view label) override;
  Result<void> create_child(lib::ChildWebViewRequest wanted, double x, double y, double width,
                            double height) override;
  Result<void> set_position(std::string_view label, double x, double y) override;
  Result<void> set_size(std::string_view label, double width, double height) override;
  Result<void> show(std::string_view label) override;
  Result<void> hide(std::string_view label) override;
  Result<void> focus(std::string_view label) override;
  Result<void> navigate(std::string_view label, std::string_view url) override;
  Result<void> reload(std::string_view label) override;
  Result<void> run_script(std::string_view label, std::string_view script) override;
  Result<std::string> current_url(std::string_view label) override;
  Result<void> fetch_resource(std::string_view label, std::string url, std::size_t max_bytes,
                              std::function<void(lib::ViewResource)> done) override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<void> open_window(lib::WebWindowRequest wanted) override;
  Result<void> close_window(std::string_view label) override;
  Result<void> set_muted(std::string_view label, bool muted) override;
  Result<void> observe_network(std::string_view label, lib::NetworkEventHandler handler) override;
  Result<void> response_body(std::string_view label, std::string request_id, std::size_t max_bytes,
                             std::function<void(lib::ViewResource)> done) override;
  Result<void> evaluate_script(std::string_view label, std::string script,
                               std::function<void(lib::ScriptValue)> done) override;
  Result<std::string> cookie_header(std::string_view label, const std::string& url) override;

  // Hands a network event to the view's observers as the engine would; whether one kept it.
  bool emit_network(std::string_view label, std::string_view event, const nlohmann::json& params);
  // Runs the view's navigation handler for `url` as the engine would; false without a view.
  bool offer_navigation(std::string_view label, const std::string& url);

  // A copy of the view, or nothing.
  std::optional<View> view(std::string_view label) const;
  // The operations so far ("create", "position", "size", "show", "hide", "focus", "navigate",
  // "reload", "script", "url", "fetch"), in order.
  std::vector<std::string> operations() const;

  std::vector<std::string> windows = {"main"};
  std::optional<std::filesystem::path> data_dir = std::filesystem::path("/tmp/qv-app-data");
  // Operation name → the shell's error text it fails with.
  std::map<std::string, std::string> failing;
  // What a fetch of each address answers at once (the body cut at the limit, as an engine
  // would). An address not listed is held until the test answers or drops it.
  std::map<std::string, lib::ViewResource> resources;
  struct HeldFetch {
    std::string url;
    std::size_t max_bytes = 0;
    std::function<void(lib::ViewResource)> done;
  };
  // Takes the fetches that are held so far.
  std::vector<HeldFetch> take_held();
  // Addresses fetched, in order.
  std::vector<std::string> fetched() const;

  // The body of each kept request id (response_body answers at once; others fail).
  std::map<std::string, std::string> bodies;
  // The value of an evaluated script; unset answers with an engine error.
  std::function<lib::ScriptValue(const std::string& script)> evaluate;
  // The Cookie header every view gives.
  std::string cookies;
  // Scripts evaluated, in order.
  std::vector<std::string> evaluated() const;

 private:
  Result<void> record(std::string_view op, std::string_view label);

  mutable std::mutex mu_;
  std::map<std::string, View, std::less<>> views_;
  std::vector<std::string> ops_;
  std::vector<HeldFetch> held_;
  std::vector<std::string> fetched_;
  std::vector<std::string> evaluated_;
};

}  // namespace qv::test
