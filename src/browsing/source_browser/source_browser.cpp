#include "browsing/source_browser/source_browser.h"

#include <cstddef>
#include <utility>

#include "browsing/source_browser/source_checks.h"
#include "core/events.h"
#include "lib/app_handle.h"
#include "lib/web_views.h"
#include "support/ids.h"
#include "support/json_write.h"

extern "C" {
extern const char qv_source_dim_overlay_begin[];
extern const char qv_source_dim_overlay_end[];
extern const char qv_source_image_candidates_begin[];
extern const char qv_source_image_candidates_end[];
extern const char qv_source_drag_visual_begin[];
extern const char qv_source_drag_visual_end[];
extern const char qv_source_drag_bridge_begin[];
extern const char qv_source_drag_bridge_end[];
}

namespace qv::browsing::source_browser {

namespace {

constexpr std::string_view kNoMainWindow = "找不到 Quorvelle 主窗口";
constexpr std::string_view kDataDirFailed = "读取应用数据目录失败";
constexpr std::string_view kCreateFailed = "创建素材发现面板失败";
constexpr std::string_view kPositionFailed = "定位素材发现面板失败";
constexpr std::string_view kSizeFailed = "调整素材发现面板失败";
constexpr std::string_view kShowFailed = "显示素材发现面板失败";
constexpr std::string_view kFocusFailed = "聚焦素材发现面板失败";
constexpr std::string_view kOverlayFailed = "更新探索引导遮罩失败";
constexpr std::string_view kVisibilityFailed = "更新探索面板显示失败";
constexpr std::string_view kNotOpen = "素材发现面板尚未打开";
constexpr std::string_view kNavigateFailed = "打开网址失败";
constexpr std::string_view kBackFailed = "返回上一页失败";
constexpr std::string_view kForwardFailed = "前往下一页失败";
constexpr std::string_view kReloadFailed = "刷新网页失败";
constexpr std::string_view kHideFailed = "关闭素材发现面板失败";

// The view's operations when it exists, else nothing.
lib::WebViews* source_view(lib::AppHandle& app) {
  auto* views = app.web_views();
  return views && views->has_child(kSourceViewLabel) ? views : nullptr;
}

Result<void> step(Result<void> done, std::string_view message) {
  if (!done) return fail(source_browser_error(message, done.error()));
  return {};
}

Result<void> place_source_browser(lib::WebViews& views, const SourceBrowserBounds& b) {
  QV_TRY(step(views.set_position(kSourceViewLabel, b.x, b.y), kPositionFailed));
  return step(views.set_size(kSourceViewLabel, b.width, b.height), kSizeFailed);
}

std::string_view embedded(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void emit_source_status(lib::AppHandle& app, const std::string& url, bool loading) {
  app.emit_ordered_event(core::events::kSourceBrowserStatus,
                         json::write_json(lib::SourceBrowserStatus{url, loading}),
                         kMainWindowLabel);
}

// Notices are the page's only word to the back end; anything that does not check out is
// dropped without a trace.
void parse_drag_notice(lib::AppHandle& app, const SourceBrowserState& state, const std::string& url,
                       std::string_view token) {
  auto notice = parse_drag_notice_address(url, token);
  if (!notice) return;
  try {
    app.emit_ordered_event(core::events::kSourceBrowserDrag, drag_event_payload(*notice),
                           kMainWindowLabel);
  } catch (...) {
    // A failed send does not keep the drag from its analysis.
  }
  if (state.drag_hook) state.drag_hook(notice->start, std::move(notice->notice));
}

bool is_notice(std::string_view url) {
  return url.starts_with(kNoticeScheme) && url.size() > kNoticeScheme.size() &&
         url[kNoticeScheme.size()] == ':';
}

}  // namespace

AppError source_browser_error(std::string_view step, const AppError& shell) {
  std::string text(step);
  text += ": ";
  text += format_app_error(shell);
  return AppError::other(std::move(text));
}

std::string new_bridge_token() {
  std::string token = ids::new_ulid();
  for (char& c : token) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return token;
}

std::string dim_overlay_script(bool dimmed) {
  return replace_all(std::string(embedded(qv_source_dim_overlay_begin, qv_source_dim_overlay_end)),
                     "__QUORVELLE_DIMMED__", dimmed ? "true" : "false");
}

std::string drag_bridge_script(std::string_view token) {
  return replace_all(std::string(embedded(qv_source_drag_bridge_begin, qv_source_drag_bridge_end)),
                     "__QUORVELLE_DRAG_BRIDGE__", std::string(kBridgeScheme) + std::string(token));
}

Result<void> open_source_view(lib::AppHandle& app, std::shared_ptr<SourceBrowserState> state,
                              std::string url, const SourceBrowserBounds& bounds) {
  auto* views = app.web_views();
  if (views && views->has_child(kSourceViewLabel)) {
    // The view keeps its page; the main page navigates when it wants another.
    QV_TRY(place_source_browser(*views, bounds));
    QV_TRY(step(views->show(kSourceViewLabel), kShowFailed));
    return step(views->focus(kSourceViewLabel), kFocusFailed);
  }
  if (!views || !views->has_window(kMainWindowLabel)) {
    return fail(AppError::other(std::string(kNoMainWindow)));
  }
  auto data_dir = views->app_data_dir();
  if (!data_dir) return fail(source_browser_error(kDataDirFailed, data_dir.error()));
  auto wanted = source_view_request(app, std::move(state), std::move(url), *data_dir / kDataFolder,
                                    new_bridge_token());
  QV_TRY(
      step(views->create_child(std::move(wanted), bounds.x, bounds.y, bounds.width, bounds.height),
           kCreateFailed));
  return step(views->focus(kSourceViewLabel), kFocusFailed);
}

Result<void> resize_source_view(lib::AppHandle& app, SourceBrowserState& state,
                                const SourceBrowserBounds& bounds, std::optional<bool> visible,
                                std::optional<bool> dimmed) {
  if (dimmed) state.dimmed.store(*dimmed);
  auto* views = source_view(app);
  if (!views) return {};
  if (dimmed) {
    QV_TRY(step(views->run_script(kSourceViewLabel, dim_overlay_script(*dimmed)), kOverlayFailed));
  }
  QV_TRY(place_source_browser(*views, bounds));
  if (visible) {
    QV_TRY(step(*visible ? views->show(kSourceViewLabel) : views->hide(kSourceViewLabel),
                kVisibilityFailed));
  }
  return {};
}

Result<void> navigate_source_view(lib::AppHandle& app, std::string_view url) {
  auto* views = source_view(app);
  if (!views) return fail(AppError::other(std::string(kNotOpen)));
  return step(views->navigate(kSourceViewLabel, url), kNavigateFailed);
}

Result<void> act_on_source_view(lib::AppHandle& app, SourceViewAction action) {
  auto* views = source_view(app);
  if (!views) return {};
  switch (action) {
    case SourceViewAction::Back:
      return step(views->run_script(kSourceViewLabel, "history.back()"), kBackFailed);
    case SourceViewAction::Forward:
      return step(views->run_script(kSourceViewLabel, "history.forward()"), kForwardFailed);
    case SourceViewAction::Reload:
      return step(views->reload(kSourceViewLabel), kReloadFailed);
    case SourceViewAction::Hide:
      return step(views->hide(kSourceViewLabel), kHideFailed);
  }
  return {};
}

lib::ChildWebViewRequest source_view_request(lib::AppHandle& app,
                                             std::shared_ptr<SourceBrowserState> state,
                                             std::string url, std::filesystem::path data_dir,
                                             std::string token) {
  lib::ChildWebViewRequest wanted;
  wanted.label = kSourceViewLabel;
  wanted.parent = kMainWindowLabel;
  wanted.url = std::move(url);
  wanted.data_dir = std::move(data_dir);
  wanted.init_scripts = {
      std::string(embedded(qv_source_image_candidates_begin, qv_source_image_candidates_end)),
      std::string(embedded(qv_source_drag_visual_begin, qv_source_drag_visual_end)),
      drag_bridge_script(token)};
  lib::AppHandle* handle = &app;
  wanted.on_navigation = [handle, state, token](const std::string& to) {
    if (is_notice(to)) {
      parse_drag_notice(*handle, *state, to, token);
      return false;
    }
    auto parsed = net::parse_whatwg_url(to);
    if (!parsed || !is_allowed_source_url(*parsed)) return false;
    emit_source_status(*handle, parsed->href(), true);
    return true;
  };
  wanted.on_new_window = [handle, state, token](const std::string& to) {
    if (is_notice(to)) {
      parse_drag_notice(*handle, *state, to, token);
      return;
    }
    auto parsed = net::parse_whatwg_url(to);
    if (!parsed || !is_allowed_source_url(*parsed)) return;
    handle->emit_event(core::events::kSourceBrowserNewWindow, parsed->href(), kMainWindowLabel);
  };
  wanted.on_download = [](const std::string&) { return false; };
  wanted.on_page_load = [handle, state = std::move(state)](lib::PageLoad load,
                                                           const std::string& page) {
    const bool finished = load == lib::PageLoad::Finished;
    if (finished && handle->web_views()) {
      (void)handle->web_views()->run_script(kSourceViewLabel,
                                            dim_overlay_script(state->dimmed.load()));
    }
    emit_source_status(*handle, page, !finished);
  };
  wanted.on_title = [handle](const std::string& title) {
    handle->emit_event(core::events::kSourceBrowserTitle, title, kMainWindowLabel);
  };
  return wanted;
}

}  // namespace qv::browsing::source_browser
