/*
 * Keeps web views as plain records in a map and answers each operation from state the test
 * prepared. Most operations take mu_, pass through record, which logs the call and may fail it,
 * and then change the view found by its label. Callbacks are copied or moved out under the lock
 * and called after it is released, so a handler can call back into this object. The public fields,
 * such as `failing` and `resources`, are read here but have no locked setters, so a test should
 * fill them before other threads use the object.
 */
#include "fakes/web_views/scripted_web_views.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace qv::test {

// The caller must hold mu_. The operation is logged first, so failed attempts also show up in
// operations(). A failure named in `failing` wins over the missing-view error. Once this succeeds
// for anything but "create" and "open-window", the label is known to exist, which is why callers
// dereference views_.find(label) without a check.
Result<void> ScriptedWebViews::record(std::string_view op, std::string_view label) {
  ops_.emplace_back(op);
  if (auto it = failing.find(std::string(op)); it != failing.end()) {
    return fail(AppError::other(it->second));
  }
  if (op != "create" && op != "open-window" && !views_.contains(label)) {
    return fail(AppError::other("no web view labelled " + std::string(label)));
  }
  return {};
}

// Takes no lock, which lets open_window call it while holding mu_. It looks only at the `windows`
// list, not at windows made by open_window; those are in views_ and are found by has_child.
bool ScriptedWebViews::has_window(std::string_view label) {
  return std::ranges::find(windows, label) != windows.end();
}

bool ScriptedWebViews::has_child(std::string_view label) {
  std::lock_guard lock(mu_);
  return views_.contains(label);
}

Result<void> ScriptedWebViews::create_child(lib::ChildWebViewRequest wanted, double x, double y,
                                            double width, double height) {
  std::lock_guard lock(mu_);
  QV_TRY(record("create", wanted.label));
  View v;
  v.x = x;
  v.y = y;
  v.width = width;
  v.height = height;
  // The first URL opens the history, so history.back() in current_url has an entry to return.
  v.history.push_back(wanted.url);
  v.wanted = std::move(wanted);
  // The key is copied from the label before the view is moved into the map. If the label is
  // already present, emplace leaves the existing view as it is.
  views_.emplace(v.wanted.label, std::move(v));
  return {};
}

Result<void> ScriptedWebViews::set_position(std::string_view label, double x, double y) {
  std::lock_guard lock(mu_);
  QV_TRY(record("position", label));
  auto& v = views_.find(label)->second;
  v.x = x;
  v.y = y;
  return {};
}

Result<void> ScriptedWebViews::set_size(std::string_view label, double width, double height) {
  std::lock_guard lock(mu_);
  QV_TRY(record("size", label));
  auto& v = views_.find(label)->second;
  v.width = width;
  v.height = height;
  return {};
}

Result<void> ScriptedWebViews::show(std::string_view label) {
  std::lock_guard lock(mu_);
  QV_TRY(record("show", label));
  views_.find(label)->second.visible = true;
  return {};
}

Result<void> ScriptedWebViews::hide(std::string_view label) {
  std::lock_guard lock(mu_);
  QV_TRY(record("hide", label));
  views_.find(label)->second.visible = false;
  return {};
}

Result<void> ScriptedWebViews::focus(std::string_view label) {
  std::lock_guard lock(mu_);
  QV_TRY(record("focus", label));
  // Other views keep their own flag, so more than one view can be focused at once.
  views_.find(label)->second.focused = true;
  return {};
}

Result<void> ScriptedWebViews::navigate(std::string_view label, std::string_view url) {
  std::lock_guard lock(mu_);
  QV_TRY(record("navigate", label));
  // Does not ask the view's on_navigation handler; a test does that through offer_navigation,
  // which in turn leaves the history alone.
  views_.find(label)->second.history.emplace_back(url);
  return {};
}

Result<void> ScriptedWebViews::reload(std::string_view label) {
  std::lock_guard lock(mu_);
  // Only logged: a reload adds nothing to the history.
  return record("reload", label);
}

Result<void> ScriptedWebViews::run_script(std::string_view label, std::string_view script) {
  std::lock_guard lock(mu_);
  QV_TRY(record("script", label));
  views_.find(label)->second.scripts.emplace_back(script);
  return {};
}

Result<std::string> ScriptedWebViews::current_url(std::string_view label) {
  std::lock_guard lock(mu_);
  QV_TRY(record("url", label));
  return views_.find(label)->second.history.back();
}

Result<void> ScriptedWebViews::fetch_resource(std::string_view label, std::string url,
                                              std::size_t max_bytes,
                                              std::function<void(lib::ViewResource)> done) {
  // Stays empty when the address is not in `resources`, which marks the fetch as held.
  std::optional<lib::ViewResource> answer;
  {
    std::lock_guard lock(mu_);
    QV_TRY(record("fetch", label));
    fetched_.push_back(url);
    if (auto it = resources.find(url); it != resources.end()) {
      answer = it->second;
      // A body of exactly max_bytes passes whole. With a limit of 4, a 10-byte body is cut to its
      // first 4 bytes and marked too_large.
      if (answer->body.size() > max_bytes) {
        answer->body.resize(max_bytes);
        answer->too_large = true;
      }
    } else {
      // The callback now belongs to the held entry, and the call still reports success; `done`
      // runs only if whoever takes the entry calls it.
      held_.push_back({std::move(url), max_bytes, std::move(done)});
    }
  }
  // Runs on the calling thread before fetch_resource returns, with the lock already released.
  if (answer) done(std::move(*answer));
  return {};
}

std::vector<ScriptedWebViews::HeldFetch> ScriptedWebViews::take_held() {
  std::lock_guard lock(mu_);
  // Leaves the list empty, so each held fetch is handed out once and its callback passes to the
  // caller.
  return std::exchange(held_, {});
}

std::vector<std::string> ScriptedWebViews::fetched() const {
  std::lock_guard lock(mu_);
  return fetched_;
}

Result<std::filesystem::path> ScriptedWebViews::app_data_dir() {
  // Neither logged nor subject to `failing`; a test makes it fail by clearing data_dir.
  if (!data_dir) return fail(AppError::other("no data directory"));
  return *data_dir;
}

std::optional<ScriptedWebViews::View> ScriptedWebViews::view(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = views_.find(label);
  if (it == views_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ScriptedWebViews::operations() const {
  std::lock_guard lock(mu_);
  return ops_;
}

Result<void> ScriptedWebViews::open_window(lib::WebWindowRequest wanted) {
  std::lock_guard lock(mu_);
  QV_TRY(record("open-window", wanted.view.label));
  // Looks in views_ directly because has_child would lock mu_ again, and a std::mutex cannot be
  // locked twice by one thread.
  if (views_.contains(wanted.view.label) || has_window(wanted.view.label)) {
    return fail(AppError::other("a window labelled " + wanted.view.label + " exists"));
  }
  View v;
  v.width = wanted.width;
  v.height = wanted.height;
  v.visible = wanted.visible;
  // A window that opens visible also starts focused; a hidden one does not.
  v.focused = wanted.visible;
  v.history.push_back(wanted.view.url);
  // The view's part must be moved out before the whole request is moved into `window`; the
  // leftover is then reset to an empty value.
  v.wanted = std::move(wanted.view);
  v.window = std::move(wanted);
  v.window->view = {};
  views_.emplace(v.wanted.label, std::move(v));
  return {};
}

Result<void> ScriptedWebViews::close_window(std::string_view label) {
  std::function<void()> closed;
  {
    std::lock_guard lock(mu_);
    QV_TRY(record("close-window", label));
    auto it = views_.find(label);
    // A child view has no `window` part, so closing it fails and leaves it in place.
    if (!it->second.window) return fail(AppError::other("not a window: " + std::string(label)));
    // Taken out before the erase destroys the view that owns it. By the time it runs, has_child
    // already reports the label as gone.
    closed = std::move(it->second.window->on_closed);
    views_.erase(it);
  }
  if (closed) closed();
  return {};
}

Result<void> ScriptedWebViews::set_muted(std::string_view label, bool muted) {
  std::lock_guard lock(mu_);
  QV_TRY(record("mute", label));
  views_.find(label)->second.muted = muted;
  return {};
}

Result<void> ScriptedWebViews::observe_network(std::string_view label,
                                               lib::NetworkEventHandler handler) {
  std::lock_guard lock(mu_);
  QV_TRY(record("observe", label));
  // Handlers add up rather than replace one another, and emit_network calls them in this order.
  views_.find(label)->second.observers.push_back(std::move(handler));
  return {};
}

Result<void> ScriptedWebViews::response_body(std::string_view label, std::string request_id,
                                             std::size_t max_bytes,
                                             std::function<void(lib::ViewResource)> done) {
  lib::ViewResource answer;
  {
    std::lock_guard lock(mu_);
    QV_TRY(record("body", label));
    auto it = bodies.find(request_id);
    // An unknown id fails the call itself, and `done` is not called.
    if (it == bodies.end()) return fail(AppError::other("no kept response " + request_id));
    answer.status = 200;
    if (it->second.size() > max_bytes) {
      // Over the limit the body stays empty, unlike fetch_resource, which delivers the part that
      // fits.
      answer.too_large = true;
    } else {
      answer.body = it->second;
    }
  }
  done(std::move(answer));
  return {};
}

Result<void> ScriptedWebViews::evaluate_script(std::string_view label, std::string script,
                                               std::function<void(lib::ScriptValue)> done) {
  std::function<lib::ScriptValue(const std::string&)> answer;
  {
    std::lock_guard lock(mu_);
    QV_TRY(record("evaluate", label));
    evaluated_.push_back(script);
    // Copied so that the test's function runs outside the lock.
    answer = evaluate;
  }
  lib::ScriptValue failed;
  failed.error = "no engine";
  done(answer ? answer(script) : failed);
  return {};
}

Result<std::string> ScriptedWebViews::cookie_header(std::string_view label, const std::string&) {
  std::lock_guard lock(mu_);
  QV_TRY(record("cookies", label));
  return cookies;
}

bool ScriptedWebViews::emit_network(std::string_view label, std::string_view event,
                                    const nlohmann::json& params) {
  std::vector<lib::NetworkEventHandler> observers;
  {
    std::lock_guard lock(mu_);
    auto it = views_.find(label);
    if (it == views_.end()) return false;
    // Copied so that a handler may add observers or close the view while the loop runs; additions
    // take effect from the next event.
    observers = it->second.observers;
  }
  bool keep = false;
  // The call stands left of `||` so that each handler runs even after one has returned true; the
  // other way round would skip the rest.
  for (auto& h : observers) keep = h(event, params) || keep;
  return keep;
}

bool ScriptedWebViews::offer_navigation(std::string_view label, const std::string& url) {
  std::function<bool(const std::string&)> handler;
  {
    std::lock_guard lock(mu_);
    auto it = views_.find(label);
    if (it == views_.end()) return false;
    handler = it->second.wanted.on_navigation;
  }
  // A view without a navigation handler gives false, the same as a missing view.
  return handler && handler(url);
}

std::vector<std::string> ScriptedWebViews::evaluated() const {
  std::lock_guard lock(mu_);
  return evaluated_;
}

}  // namespace qv::test
