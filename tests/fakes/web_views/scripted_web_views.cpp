#include "fakes/web_views/scripted_web_views.h"

#include <algorithm>
#include <utility>

namespace qv::test {

Result<void> ScriptedWebViews::record(std::string_view op, std::string_view label) {
  ops_.emplace_back(op);
  if (auto it = failing.find(std::string(op)); it != failing.end()) {
    return fail(AppError::other(it->second));
  }
  if (op != "create" && !views_.contains(label)) {
    return fail(AppError::other("no web view labelled " + std::string(label)));
  }
  return {};
}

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
  v.history.push_back(wanted.url);
  v.wanted = std::move(wanted);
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
  views_.find(label)->second.focused = true;
  return {};
}

Result<void> ScriptedWebViews::navigate(std::string_view label, std::string_view url) {
  std::lock_guard lock(mu_);
  QV_TRY(record("navigate", label));
  views_.find(label)->second.history.emplace_back(url);
  return {};
}

Result<void> ScriptedWebViews::reload(std::string_view label) {
  std::lock_guard lock(mu_);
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
  std::optional<lib::ViewResource> answer;
  {
    std::lock_guard lock(mu_);
    QV_TRY(record("fetch", label));
    fetched_.push_back(url);
    if (auto it = resources.find(url); it != resources.end()) {
      answer = it->second;
      if (answer->body.size() > max_bytes) {
        answer->body.resize(max_bytes);
        answer->too_large = true;
      }
    } else {
      held_.push_back({std::move(url), max_bytes, std::move(done)});
    }
  }
  if (answer) done(std::move(*answer));
  return {};
}

std::vector<ScriptedWebViews::HeldFetch> ScriptedWebViews::take_held() {
  std::lock_guard lock(mu_);
  return std::exchange(held_, {});
}

std::vector<std::string> ScriptedWebViews::fetched() const {
  std::lock_guard lock(mu_);
  return fetched_;
}

Result<std::filesystem::path> ScriptedWebViews::app_data_dir() {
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

}  // namespace qv::test
