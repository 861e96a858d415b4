// The source web view: a docked, untrusted browser beside the main page, driven by the main
// page's commands. This holds what lives for the whole process and the pieces the other source
// browser commands share.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browsing/source_browser/source_checks.h"
#include "lib/web_views.h"
#include "support/app_error.h"

namespace qv::lib {
class AppHandle;
}

namespace qv::browsing::source_browser {

inline constexpr std::string_view kSourceViewLabel = "source-discovery";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDataFolder = "source-browser";
inline constexpr std::string_view kBridgeScheme = "quorvelle-explorer://";

// What a checked drag notice starts beside the drag event: the drag's analysis on a start
// notice, its unclaimed end on an end notice. Runs on the shell's UI thread and must not block.
using SourceDragHook = std::function<void(bool start, DragNotice notice)>;

struct SourceBrowserState {
  // Whether the onboarding guide dims the view; re-applied after every finished page load.
  std::atomic<bool> dimmed{false};
  // Set once at setup, before any view exists; none: notices only produce the event.
  SourceDragHook drag_hook;
};

// `step`, ": " and the shell's text.
AppError source_browser_error(std::string_view step, const AppError& shell);

// A ULID in lower case, made anew for each creation of the view.
std::string new_bridge_token();

// The dim overlay with its placeholder filled in from `dimmed`.
std::string dim_overlay_script(bool dimmed);

// The drag bridge with "quorvelle-explorer://" + `token` in place of its placeholder.
std::string drag_bridge_script(std::string_view token);

// The view's operations, each a refusal with the user's text: "<step>: <the shell's text>" when
// the shell fails a step. `app` outlives the view.

// Places, shows and focuses the view when it exists (it keeps its page); else creates it on
// `url` in the main window ("找不到 Quorvelle 主窗口" without one), under the application data
// folder's "source-browser", and focuses it.
Result<void> open_source_view(lib::AppHandle& app, std::shared_ptr<SourceBrowserState> state,
                              std::string url, const SourceBrowserBounds& bounds);

// Remembers `dimmed` (and re-applies it to the view), places the view and shows or hides it as
// `visible` says. Without a view only the dimming is remembered.
Result<void> resize_source_view(lib::AppHandle& app, SourceBrowserState& state,
                                const SourceBrowserBounds& bounds, std::optional<bool> visible,
                                std::optional<bool> dimmed);

// Goes to `url`; "素材发现面板尚未打开" without a view.
Result<void> navigate_source_view(lib::AppHandle& app, std::string_view url);

// What the view's buttons do; each does nothing without a view.
enum class SourceViewAction { Back, Forward, Reload, Hide };
Result<void> act_on_source_view(lib::AppHandle& app, SourceViewAction action);

// The view's first page, data folder, scripts and handlers, for a view whose bridge token is
// `token`. The handlers hold `app`, which outlives the view.
lib::ChildWebViewRequest source_view_request(lib::AppHandle& app,
                                             std::shared_ptr<SourceBrowserState> state,
                                             std::string url, std::filesystem::path data_dir,
                                             std::string token);

}  // namespace qv::browsing::source_browser
