// open_source_browser and the commands that move, show, hide, navigate and reload the source
// web view. The view is created once and never closed; hiding keeps its page and history.
#include "commands/register.h"
#include "commands/source_browser/source_browser.h"
#include "commands/source_browser/source_checks.h"
#include "lib/app_handle.h"
#include "lib/web_views.h"

namespace qv::commands {

using lib::CallContext;
using namespace source_browser;

namespace {

// Most of these go in front of the shell's own error text, through step or source_browser_error.
// kNoMainWindow and kNotOpen are whole messages, used where there is no shell error to add.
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

// Holds a share of the one SourceBrowserState, so a dim setting stored by one call is seen by
// later calls and by a view created afterwards.
struct SourceBrowserCommands {
  std::shared_ptr<SourceBrowserState> state;
  static SourceBrowserCommands from(const CommandDeps& d) { return {d.source_browser}; }
};

// The rectangle in the page's JSON form. It may hold any numbers until check_source_bounds has
// passed it.
struct BoundsRecord {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  static constexpr auto json_record =
      json::record({.name = "SourceBrowserBounds"}, json::field("x", &BoundsRecord::x),
                   json::field("y", &BoundsRecord::y), json::field("width", &BoundsRecord::width),
                   json::field("height", &BoundsRecord::height));
  SourceBrowserBounds bounds() const { return {x, y, width, height}; }
};

struct OpenArgs {
  std::string url;
  BoundsRecord bounds;
  static constexpr auto json_record =
      json::record({.name = "OpenSourceBrowserArgs"}, json::field("url", &OpenArgs::url),
                   json::field("bounds", &OpenArgs::bounds));
};

// An absent flag means leave it alone: without dimmed neither the stored flag nor the overlay is
// touched, and without visible the view is neither shown nor hidden. The bounds are applied on
// every call that finds a view.
struct ResizeArgs {
  BoundsRecord bounds;
  std::optional<bool> visible;
  std::optional<bool> dimmed;
  static constexpr auto json_record = json::record(
      {.name = "ResizeSourceBrowserArgs"}, json::field("bounds", &ResizeArgs::bounds),
      json::field("visible", &ResizeArgs::visible), json::field("dimmed", &ResizeArgs::dimmed));
};

struct NavigateArgs {
  std::string url;
  static constexpr auto json_record =
      json::record({.name = "NavigateSourceBrowserArgs"}, json::field("url", &NavigateArgs::url));
};

// Gives the parsed URL, or the classifier's refusal as the error. What reaches the view is its
// href(), not the text that was sent.
Result<net::WhatwgUrl> check_source_url(std::string_view text) {
  auto check = classify_source_url(text);
  if (!check.url) return fail(AppError::other(std::string(check.refusal)));
  return std::move(*check.url);
}

// Runs before any view call, so a rejected rectangle leaves the view as it was.
Result<SourceBrowserBounds> check_source_bounds(const BoundsRecord& record) {
  const auto bounds = record.bounds();
  if (!source_bounds_valid(bounds)) return fail(AppError::other(std::string(kSourceBoundsInvalid)));
  return bounds;
}

// The view's operations when it exists, else nothing.
lib::WebViews* source_view(CallContext& ctx) {
  // The shell may have no web views at all, so the pointer is tested before has_child. Both cases
  // come back as null, and each caller decides what that means: navigating refuses, the other
  // callers succeed without doing anything.
  auto* views = ctx.app().web_views();
  return views && views->has_child(kSourceViewLabel) ? views : nullptr;
}

// Puts the name of the failed operation in front of the shell's error. A shell error "x" under
// kSizeFailed reads "调整素材发现面板失败: x".
Result<void> step(Result<void> done, std::string_view message) {
  if (!done) return fail(source_browser_error(message, done.error()));
  return {};
}

// Two separate shell calls with no undo: if the position fails the size is not tried, and if the
// size fails the view has already moved.
Result<void> place_source_browser(lib::WebViews& views, const SourceBrowserBounds& b) {
  QV_TRY(step(views.set_position(kSourceViewLabel, b.x, b.y), kPositionFailed));
  return step(views.set_size(kSourceViewLabel, b.width, b.height), kSizeFailed);
}

// Either reuses the existing view or creates it. The URL must pass its check in both cases, though
// only creation loads it.
lib::Task<std::nullptr_t> open_source_browser(SourceBrowserCommands deps, CallContext ctx,
                                              OpenArgs a) {
  auto url = check_source_url(a.url);
  if (!url) co_return fail(url.error());
  auto bounds = check_source_bounds(a.bounds);
  if (!bounds) co_return fail(bounds.error());
  auto* views = ctx.app().web_views();
  // An open with a second URL therefore shows the page that was already there, at the new bounds.
  // Placing comes before showing, so a hidden view does not appear at its old rectangle first.
  if (views && views->has_child(kSourceViewLabel)) {
    // The view keeps its page; the main page navigates when it wants another.
    QV_CO_TRY(place_source_browser(*views, *bounds));
    QV_CO_TRY(step(views->show(kSourceViewLabel), kShowFailed));
    QV_CO_TRY(step(views->focus(kSourceViewLabel), kFocusFailed));
    co_return nullptr;
  }
  // Only creation needs the main window, so this test comes after the reuse branch. A shell
  // without web views gets the same message as a missing window.
  if (!views || !views->has_window(kMainWindowLabel)) {
    co_return fail(AppError::other(std::string(kNoMainWindow)));
  }
  auto data_dir = views->app_data_dir();
  if (!data_dir) co_return fail(source_browser_error(kDataDirFailed, data_dir.error()));
  // The token is made here, once for each creation, and goes into the request. The state is passed
  // as a shared pointer because the view's handlers go on using it after this command ends. The
  // browser's data gets its own folder under the application's data directory.
  auto wanted = source_view_request(ctx.app(), deps.state, url->href(), *data_dir / kDataFolder,
                                    new_bridge_token());
  QV_CO_TRY(step(
      views->create_child(std::move(wanted), bounds->x, bounds->y, bounds->width, bounds->height),
      kCreateFailed));
  // A failure here is reported although the view now exists; the next open then takes the reuse
  // branch instead of creating another.
  QV_CO_TRY(step(views->focus(kSourceViewLabel), kFocusFailed));
  co_return nullptr;
}

// Order matters: check the bounds, store the dim flag, look for the view, then overlay, placement
// and visibility. A failing step ends the command and leaves the earlier ones in effect.
lib::Task<std::nullptr_t> resize_source_browser(SourceBrowserCommands deps, CallContext ctx,
                                                ResizeArgs a) {
  auto bounds = check_source_bounds(a.bounds);
  if (!bounds) co_return fail(bounds.error());
  // Stored before the view is looked up, so a choice made while there is no view is kept for the
  // one created later.
  if (a.dimmed) deps.state->dimmed.store(*a.dimmed);
  auto* views = source_view(ctx);
  // Having nothing to resize counts as success, not as an error.
  if (!views) co_return nullptr;
  if (a.dimmed) {
    // The stored flag alone would not change the page on screen, as it is read again only when a
    // load finishes; the script updates the current page now.
    QV_CO_TRY(
        step(views->run_script(kSourceViewLabel, dim_overlay_script(*a.dimmed)), kOverlayFailed));
  }
  QV_CO_TRY(place_source_browser(*views, *bounds));
  if (a.visible) {
    // Comes last, so a view being shown is already dimmed and placed as asked.
    QV_CO_TRY(step(*a.visible ? views->show(kSourceViewLabel) : views->hide(kSourceViewLabel),
                   kVisibilityFailed));
  }
  co_return nullptr;
}

// Unlike the view's buttons, this refuses when there is no view: a success would tell the page
// that its URL had been opened.
lib::Task<std::nullptr_t> navigate_source_browser(SourceBrowserCommands, CallContext ctx,
                                                  NavigateArgs a) {
  auto url = check_source_url(a.url);
  if (!url) co_return fail(url.error());
  auto* views = source_view(ctx);
  if (!views) co_return fail(AppError::other(std::string(kNotOpen)));
  QV_CO_TRY(step(views->navigate(kSourceViewLabel, url->href()), kNavigateFailed));
  co_return nullptr;
}

lib::Task<std::nullptr_t> source_browser_back(SourceBrowserCommands, CallContext ctx, lib::NoArgs) {
  if (auto* views = source_view(ctx)) {
    // Goes through the page's own history; with no earlier entry, history.back() does nothing and
    // the command still succeeds.
    QV_CO_TRY(step(views->run_script(kSourceViewLabel, "history.back()"), kBackFailed));
  }
  co_return nullptr;
}

lib::Task<std::nullptr_t> source_browser_forward(SourceBrowserCommands, CallContext ctx,
                                                 lib::NoArgs) {
  if (auto* views = source_view(ctx)) {
    QV_CO_TRY(step(views->run_script(kSourceViewLabel, "history.forward()"), kForwardFailed));
  }
  co_return nullptr;
}

lib::Task<std::nullptr_t> reload_source_browser(SourceBrowserCommands, CallContext ctx,
                                                lib::NoArgs) {
  if (auto* views = source_view(ctx)) {
    // Asks the shell to reload, so it does not depend on running a script in the page.
    QV_CO_TRY(step(views->reload(kSourceViewLabel), kReloadFailed));
  }
  co_return nullptr;
}

lib::Task<std::nullptr_t> hide_source_browser(SourceBrowserCommands, CallContext ctx, lib::NoArgs) {
  if (auto* views = source_view(ctx)) {
    // The child stays registered under its label, so the next open finds it and shows it again.
    QV_CO_TRY(step(views->hide(kSourceViewLabel), kHideFailed));
  }
  co_return nullptr;
}

}  // namespace

// The first add that fails ends registration with its error.
Result<void> register_source_browser_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<SourceBrowserCommands> d(dispatcher, deps);
  QV_TRY(d.add("open_source_browser", open_source_browser));
  QV_TRY(d.add("resize_source_browser", resize_source_browser));
  QV_TRY(d.add("navigate_source_browser", navigate_source_browser));
  QV_TRY(d.add("source_browser_back", source_browser_back));
  QV_TRY(d.add("source_browser_forward", source_browser_forward));
  QV_TRY(d.add("reload_source_browser", reload_source_browser));
  QV_TRY(d.add("hide_source_browser", hide_source_browser));
  return {};
}

}  // namespace qv::commands
