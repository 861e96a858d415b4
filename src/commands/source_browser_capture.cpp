// The drop of a picture dragged out of the source browser: capture_source_browser_image imports
// it (browsing/source_browser/capture.h); claim, release and finish drive the drag's one
// analysis slot (the explorer analysis). Only the main window may call.
#include "commands/source_browser_capture.h"

#include "browsing/source_browser/capture.h"
#include "browsing/source_browser/source_browser.h"
#include "browsing/source_browser/source_checks.h"
#include "commands/register.h"
#include "core/events.h"
#include "core/labels/labels.h"
#include "core/local_classification/explorer/explorer_analysis.h"
#include "lib/app_handle.h"
#include "support/log.h"
#include "understanding/discovery_understand.h"

namespace qv::commands {

using lib::CallContext;
using namespace browsing::source_browser;
namespace ex = core::local_classification::explorer;

namespace {

// One refusal for each command, returned when the calling window is not the main one.
constexpr std::string_view kCaptureNotMain = "只允许从素材库接收拖入图片";
constexpr std::string_view kClaimNotMain = "只允许主窗口确认采集";
constexpr std::string_view kReleaseNotMain = "只允许主窗口取消采集";
constexpr std::string_view kFinishNotMain = "只允许主窗口完成采集";

AppError other(std::string_view text) { return AppError::other(std::string(text)); }

auto logger() { return log::logger("commands::source_browser_capture"); }

// The picture is stored whatever becomes of the notice: a failed send is logged, not returned.
void notify_assets_changed(lib::AppHandle& app) {
  // This runs as a callback inside the capture and finish work, so an exception that left it would
  // pass into that work after the picture was stored.
  try {
    app.emit_event(core::events::kAssetsChanged, nullptr);
  } catch (const std::exception& e) {
    logger()->warn("sending {} after a capture failed: {}", core::events::kAssetsChanged.name,
                   e.what());
  }
}

// The page may leave out the project and the drag; both are handed to the capture as they came,
// without a check here.
struct CaptureArgs {
  std::string image_url;
  std::string page_url;
  std::optional<std::string> project_id;
  std::optional<std::string> drag_id;
  static constexpr auto json_record = json::record(
      {.name = "CaptureSourceBrowserImageArgs"}, json::field("imageUrl", &CaptureArgs::image_url),
      json::field("pageUrl", &CaptureArgs::page_url),
      json::field("projectId", &CaptureArgs::project_id),
      json::field("dragId", &CaptureArgs::drag_id));
};

// The drag id alone does not make a claim: both URLs are handed to the explorer analysis along
// with it.
struct ClaimArgs {
  std::string drag_id;
  std::string image_url;
  std::string page_url;
  static constexpr auto json_record = json::record(
      {.name = "ClaimSourceBrowserAnalysisArgs"}, json::field("dragId", &ClaimArgs::drag_id),
      json::field("imageUrl", &ClaimArgs::image_url), json::field("pageUrl", &ClaimArgs::page_url));
};

struct ReleaseArgs {
  std::string drag_id;
  static constexpr auto json_record = json::record({.name = "ReleaseSourceBrowserAnalysisArgs"},
                                                   json::field("dragId", &ReleaseArgs::drag_id));
};

struct FinishArgs {
  std::string drag_id;
  std::string asset_id;
  static constexpr auto json_record = json::record({.name = "FinishSourceBrowserAnalysisArgs"},
                                                   json::field("dragId", &FinishArgs::drag_id),
                                                   json::field("assetId", &FinishArgs::asset_id));
};

// Returns the parsed URL written out again, not the text received. Capture and claim both use this
// form, so two spellings of one address compare equal: a host in capitals, for example, comes out
// in lower case.
Result<std::string> checked_capture_url(std::string_view text) {
  auto check = check_capture_url(text);
  if (!check.url) return fail(other(check.refusal));
  return check.url->href();
}

lib::Task<core::assets::Asset> capture_source_browser_image(CaptureCommands d, CallContext ctx,
                                                            CaptureArgs a) {
  // The window is checked before any argument is looked at, so another window learns nothing about
  // whether its URLs would pass.
  if (ctx.window() != kMainWindowLabel) co_return fail(other(kCaptureNotMain));
  auto image_url = checked_capture_url(a.image_url);
  if (!image_url) co_return fail(image_url.error());
  auto page_url = checked_capture_url(a.page_url);
  if (!page_url) co_return fail(page_url.error());
  CaptureRequest wanted{std::move(*image_url), std::move(*page_url), std::move(a.project_id),
                        std::move(a.drag_id)};
  // The strings are moved into the request, so the arguments must not be read after this point.
  // The callback refers to the application handle, not to ctx.
  auto capturing = capture_source_image({d.db, d.paths, d.workspace, d.naming, d.explorer},
                                        ctx.app().web_views(), ctx.runtime(), std::move(wanted),
                                        [&app = ctx.app()] { notify_assets_changed(app); });
  co_return co_await std::move(capturing);
}

// Answers true when the drag's analysis is claimed and false when there is none to use; errors are
// kept for a wrong window, a refused URL, a failed settings read or an analysis that could not
// start. It returns a plain Result and never suspends.
Result<bool> claim_source_browser_analysis(CaptureCommands d, CallContext& ctx, ClaimArgs a) {
  if (ctx.window() != kMainWindowLabel) return fail(other(kClaimNotMain));
  auto image_url = QV_TRY(checked_capture_url(a.image_url));
  auto page_url = QV_TRY(checked_capture_url(a.page_url));
  // Read before the explorer is tested, so a database failure is reported even in a program
  // without one.
  const bool enabled = QV_TRY(core::labels::read_local_classification_enabled(*d.db));
  if (!d.explorer) return false;
  // With classification switched off, an analysis begun earlier for this drag must not keep the
  // slot, so it is released before answering false.
  if (!enabled) {
    ex::release_explorer_analysis(*d.explorer, a.drag_id);
    return false;
  }
  // The usual case: the drag's start has already begun an analysis for this id and these URLs, and
  // the claim takes it without starting another.
  if (ex::claim_explorer_analysis(*d.explorer, a.drag_id, image_url, page_url)) return true;
  // The first claim found nothing to take, so the analysis is started now and claimed below with
  // the same three values.
  auto started = ex::start_explorer_drag_analysis(d.explorer, a.drag_id, image_url, page_url);
  if (!started) return fail(other(started.error()));
  // This claim can fail too, and the caller then gets false, not an error.
  return ex::claim_explorer_analysis(*d.explorer, a.drag_id, image_url, page_url);
}

// Succeeds with null even when there is no explorer, so the page can call it without knowing
// whether an analysis was running.
Result<std::nullptr_t> release_source_browser_analysis(CaptureCommands d, CallContext& ctx,
                                                       ReleaseArgs a) {
  if (ctx.window() != kMainWindowLabel) return fail(other(kReleaseNotMain));
  if (d.explorer) ex::release_explorer_analysis(*d.explorer, a.drag_id);
  return nullptr;
}

// Waits for the claimed analysis to end and returns its tags for the stored asset.
lib::Task<std::vector<std::string>> finish_source_browser_analysis(CaptureCommands d,
                                                                   CallContext ctx, FinishArgs a) {
  if (ctx.window() != kMainWindowLabel) co_return fail(other(kFinishNotMain));
  // Here a missing explorer is an error, where claim answers false and release succeeds: the
  // caller expects tags, and an empty list would look like a finished analysis.
  if (!d.explorer) co_return fail(other(ex::kSlotStale));
  // The runtime pointer is borrowed from ctx. That holds because ctx is a parameter of this
  // coroutine, which stays suspended until the finish work is done.
  ex::ExplorerFinish with{&ctx.runtime(), d.db,
                          understanding::cloud_discovery_understander(d.cloud, d.understand),
                          [&app = ctx.app()] { notify_assets_changed(app); }};
  auto finishing = ex::finish_explorer_analysis(*d.explorer, std::move(a.drag_id),
                                                std::move(a.asset_id), std::move(with));
  auto tags = co_await std::move(finishing);
  // The analysis reports failure as plain text, so it is wrapped in an AppError before it goes
  // back to the page.
  if (!tags) co_return fail(other(tags.error()));
  co_return std::move(*tags);
}

}  // namespace

// Claim and release are plain functions while capture and finish are coroutines; add takes both
// kinds. A failed add returns at once, leaving the later rows out.
Result<void> register_source_browser_capture_commands(lib::Dispatcher& dispatcher,
                                                      const DepsRef& deps) {
  FamilyRows<CaptureCommands> d(dispatcher, deps);
  QV_TRY(d.add("capture_source_browser_image", capture_source_browser_image));
  QV_TRY(d.add("claim_source_browser_analysis", claim_source_browser_analysis));
  QV_TRY(d.add("release_source_browser_analysis", release_source_browser_analysis));
  QV_TRY(d.add("finish_source_browser_analysis", finish_source_browser_analysis));
  return {};
}

}  // namespace qv::commands
