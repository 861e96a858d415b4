// The source web view: a docked, untrusted browser beside the main page, driven by the main
// page's commands. This holds what lives for the whole process and the pieces the other source
// browser commands share.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/source_browser/source_checks.h"
#include "lib/web_views.h"
#include "support/app_error.h"

namespace qv::lib {
class AppHandle;
}

namespace qv::commands::source_browser {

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

// The view's first page, data folder, scripts and handlers, for a view whose bridge token is
// `token`. The handlers hold `app`, which outlives the view.
lib::ChildWebViewRequest source_view_request(lib::AppHandle& app,
                                             std::shared_ptr<SourceBrowserState> state,
                                             std::string url, std::filesystem::path data_dir,
                                             std::string token);

}  // namespace qv::commands::source_browser
