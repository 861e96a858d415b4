// The drop of a picture dragged out of the source browser: capture_source_browser_image reads it
// through the source view (or takes the bytes the drag's analysis already read) and imports it;
// claim, release and finish drive the drag's one analysis slot. Only the main window may call.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "collect/browser_image.h"
#include "commands/command_deps.h"
#include "commands/register.h"
#include "commands/source_browser/source_browser.h"
#include "commands/source_browser/source_checks.h"
#include "commands/source_browser_network/view_fetch.h"
#include "core/assets/asset_queries.h"
#include "core/events.h"
#include "core/labels/labels.h"
#include "core/local_classification/auto_classification.h"
#include "core/local_classification/explorer/explorer_analysis.h"
#include "lib/app_handle.h"
#include "support/log.h"
#include "understanding/discovery_understand.h"

namespace qv::commands {

using lib::CallContext;
using namespace source_browser;
namespace asio = boost::asio;
namespace lc = core::local_classification;
namespace ex = core::local_classification::explorer;
using namespace asio::experimental::awaitable_operators;

namespace {

// Turns a picture dragged out of the source view into a library asset and settles the analysis
// begun for that drag. The state shared by the four commands is the optional current analysis in
// ExplorerAnalysis, matched by drag id. A claim marks that slot as wanted, starting an analysis if
// none fits; the capture claims it too, takes its bytes or fetches its own, imports them and
// writes the asset id into the slot. Finish needs that id to be there, so it must follow the
// capture: it moves the slot out, awaits the judgement, lets the cloud discover labels and answers
// with tag names. Release gives a drag up at any point before.
constexpr std::string_view kCaptureNotMain = "只允许从素材库接收拖入图片";
constexpr std::string_view kClaimNotMain = "只允许主窗口确认采集";
constexpr std::string_view kReleaseNotMain = "只允许主窗口取消采集";
constexpr std::string_view kFinishNotMain = "只允许主窗口完成采集";
constexpr std::string_view kProjectGone = "采集目标项目已不存在";
constexpr std::string_view kProjectDeleted = "采集目标项目已被删除，未导入图片";
constexpr std::string_view kSlotStale = "预分析已失效，图片已保留";
constexpr std::string_view kAnalysisEndedKept = "预分析已结束，图片已保留";
constexpr std::string_view kAnalysisEnded = "预分析已结束";
constexpr std::string_view kStopped = "已停止分类";

AppError other(std::string_view text) { return AppError::other(std::string(text)); }

auto logger() { return log::logger("commands::source_browser_capture"); }

// The picture is stored whatever becomes of the notice: a failed send is logged, not returned.
void notify_assets_changed(lib::AppHandle& app) {
  try {
    app.emit_event(core::events::kAssetsChanged, nullptr);
  } catch (const std::exception& e) {
    logger()->warn("sending {} after a capture failed: {}", core::events::kAssetsChanged.name,
                   e.what());
  }
}

// Passed by value into the coroutines, so the shared pointers keep the services alive while a call
// is suspended. explorer and naming may be null and are tested before use; db and paths are
// dereferenced without a test and must be set.
struct CaptureCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  std::shared_ptr<lib::AutoNaming> naming;
  std::shared_ptr<ex::ExplorerAnalysis> explorer;
  std::shared_ptr<net::CloudAccess> cloud;
  understanding::UnderstandSettings understand;
  // The braces fill the fields by position, so a field added or moved above needs the same change
  // in this list.
  static CaptureCommands from(const CommandDeps& d) {
    return {d.db, d.paths, d.workspace, d.naming, d.explorer_analysis, d.cloud, d.understand};
  }
  // The drag's timers also time the capture's 45 s bounds; none without an analysis state.
  std::shared_ptr<lc::LoopPause> clock() const {
    // Null has two readers: prepared_bytes replaces it with a steady loop pause, while the
    // devtools fetch is handed the null as it is.
    return explorer ? explorer->env().pause : nullptr;
  }
};

// Without a projectId the picture is imported but linked to no project. Without a dragId the
// analysis is left alone and the picture is read through the view.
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

// Both addresses go through checked_capture_url, as they do in the capture, so that prepared_bytes
// compares strings written in the same form.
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

// The assetId must be the one the capture wrote into the slot for this drag; any other pair is
// answered as stale.
struct FinishArgs {
  std::string drag_id;
  std::string asset_id;
  static constexpr auto json_record = json::record({.name = "FinishSourceBrowserAnalysisArgs"},
                                                   json::field("dragId", &FinishArgs::drag_id),
                                                   json::field("assetId", &FinishArgs::asset_id));
};

// Answers the parsed address written out again, not the caller's text, and callers go on with that
// form. A refused address becomes an error carrying the check's own wording.
Result<std::string> checked_capture_url(std::string_view text) {
  auto check = check_capture_url(text);
  if (!check.url) return fail(other(check.refusal));
  return check.url->href();
}

// The project is read again here: it may have gone while the picture was read.
Result<core::assets::Asset> store_captured_image(const CaptureCommands& d, const std::string& bytes,
                                                 const std::string& source_url,
                                                 const std::optional<std::string>& project_id) {
  if (project_id) {
    auto project = QV_TRY(core::projects::get_project_summary(*d.db, *project_id));
    if (!project) return fail(other(kProjectDeleted));
  }
  // An absent project id is passed on as such, and resolve_target_project decides where the
  // picture goes.
  auto target = QV_TRY(
      core::projects::resolve_target_project(*d.paths, d.workspace.get(), *d.db, project_id));
  // A view over the caller's string, not a copy: bytes must stay alive and unchanged until the
  // import returns.
  const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto asset = QV_TRY(collect::import_browser_image_bytes(
      target, d.workspace.get(), *d.db, data, source_url, std::nullopt, std::nullopt, "extension"));
  // The link needs the id that the import hands out, so it can only come after it.
  if (project_id) {
    QV_TRY(core::projects::link_assets_to_project(*d.db, *project_id, {asset.id}));
  }
  return asset;
}

// The bytes the drag's analysis read, when this drop is that drag's and it is claimed. Waits
// without the state's lock, and at most the view's call limit: then the capture reads itself.
asio::awaitable<std::optional<std::string>> prepared_bytes(ex::ExplorerAnalysis& state,
                                                           const std::string& drag_id,
                                                           const std::string& image_url,
                                                           const std::string& page_url,
                                                           std::shared_ptr<lc::LoopPause> clock) {
  // Only a watcher leaves the lambda. Once with returns, another command may move the slot out or
  // replace it, so no reference into cur may be kept for the wait below.
  auto watch =
      state.with([&](std::optional<ex::CurrentExplorerAnalysis>& cur)
                     -> std::optional<ex::OnceChannel<ex::FetchedImage>::Receiver::Watcher> {
        // The claim has to come first, or this finds claimed unset and gives nothing. A slot of
        // the same drag but for another picture or page is refused too, since its bytes would be
        // stored under the wrong source.
        if (!cur || cur->drag_id != drag_id || !cur->claimed || cur->image_url != image_url ||
            cur->page_url != page_url) {
          return std::nullopt;
        }
        return cur->image.watch();
      });
  if (!watch) co_return std::nullopt;
  if (!clock) clock = lc::steady_loop_pause();
  // Whichever ends first wins and the other wait is cancelled: index 0 means the image channel was
  // settled, index 1 that the clock ran out. On a timeout the caller fetches the picture itself,
  // so a slow analysis delays a drop but does not fail it.
  auto first = co_await (watch->wait() || clock->wait(kViewCallLimit));
  if (first.index() == 1) co_return std::nullopt;
  auto value = watch->peek();
  // The value can be missing at three levels, one for each star, and at any of them the answer is
  // empty. The caller then treats it just like a timeout.
  if (!value || !*value || !**value) co_return std::nullopt;
  // peek leaves the value in the channel, so the bytes are copied out rather than moved.
  co_return std::string(***value);
}

// Refusals come before any reading: window, addresses, view, origin, then project. After that the
// bytes are obtained, stored on the blocking pool, and only a stored asset is reported to the
// analysis, the naming and the pages.
lib::Task<core::assets::Asset> capture_source_browser_image(CaptureCommands d, CallContext ctx,
                                                            CaptureArgs a) {
  if (ctx.window() != kMainWindowLabel) co_return fail(other(kCaptureNotMain));
  auto image_url = checked_capture_url(a.image_url);
  if (!image_url) co_return fail(image_url.error());
  auto page_url = checked_capture_url(a.page_url);
  if (!page_url) co_return fail(page_url.error());
  auto* views = ctx.app().web_views();
  if (!views || !views->has_child(kSourceViewLabel)) co_return fail(other(ex::kNoSourceView));
  auto shown = views->current_url(kSourceViewLabel);
  if (!shown) co_return fail(other(format_app_error(shown.error())));
  // Compares origins, not whole addresses: a view that moved to another path of the same site
  // still passes, while one that went to a different host is refused as a switched page.
  if (!ex::same_origin(*shown, *page_url)) co_return fail(other(ex::kPageSwitched));
  if (a.project_id) {
    // The lambda captures by reference, which holds because this coroutine's frame stays in place
    // until the awaited blocking call is done.
    auto project = co_await ctx.blocking(
        [&] { return core::projects::get_project_summary(*d.db, *a.project_id); });
    // Two separate outcomes: the outer test is a failed database read, the inner one a read that
    // worked and found no such project.
    if (!project) co_return fail(project.error());
    if (!*project) co_return fail(other(kProjectGone));
  }

  std::optional<std::string> bytes;
  if (a.drag_id && d.explorer) {
    // The answer is not looked at, because prepared_bytes tests the claim itself under the lock. A
    // failed claim therefore just leads to the fetch below.
    ex::claim_explorer_analysis(*d.explorer, *a.drag_id, *image_url, *page_url);
    bytes = co_await prepared_bytes(*d.explorer, *a.drag_id, *image_url, *page_url, d.clock());
  }
  // Reached without a drag, without an analysis state, or when the analysis had no bytes in time.
  // Here a failure is final, as there is no further way to read the picture.
  if (!bytes) {
    auto read = co_await fetch_image_via_devtools(*views, std::string(kSourceViewLabel), *image_url,
                                                  d.clock());
    if (!read) co_return fail(read.error());
    bytes = std::move(*read);
  }
  // The page's address goes in as the source, not the picture's own.
  auto asset = co_await ctx.blocking(
      [&] { return store_captured_image(d, *bytes, *page_url, a.project_id); });
  if (!asset) co_return fail(asset.error());
  // Written only once the import has succeeded. finish_source_browser_analysis matches on this id,
  // so until this line has run it answers that the slot is stale.
  if (a.drag_id && d.explorer) {
    ex::store_explorer_analysis_result(*d.explorer, *a.drag_id, asset->id);
  }
  if (d.naming) d.naming->schedule_auto_name(*asset);
  notify_assets_changed(ctx.app());
  co_return std::move(*asset);
}

// Answers true when the drag's analysis is claimed and false when there is none to wait for, which
// is not an error. The setting is read before the null test, so a failed read is reported even
// without an analysis state.
Result<bool> claim_source_browser_analysis(CaptureCommands d, CallContext& ctx, ClaimArgs a) {
  if (ctx.window() != kMainWindowLabel) return fail(other(kClaimNotMain));
  auto image_url = QV_TRY(checked_capture_url(a.image_url));
  auto page_url = QV_TRY(checked_capture_url(a.page_url));
  const bool enabled = QV_TRY(core::labels::read_local_classification_enabled(*d.db));
  if (!d.explorer) return false;
  if (!enabled) {
    // With classification switched off the slot is given up as well, so that an analysis already
    // begun for this drag is not kept waiting for a finish.
    ex::release_explorer_analysis(*d.explorer, a.drag_id);
    return false;
  }
  // The first claim takes up an analysis already running for this drag and picture. Only if that
  // fails is a new one started, and the second claim decides the answer, since the slot may have
  // changed hands in between.
  if (ex::claim_explorer_analysis(*d.explorer, a.drag_id, image_url, page_url)) return true;
  auto started = ex::start_explorer_drag_analysis(d.explorer, a.drag_id, image_url, page_url);
  if (!started) return fail(other(started.error()));
  return ex::claim_explorer_analysis(*d.explorer, a.drag_id, image_url, page_url);
}

// Succeeds with null even when there is no analysis state, so a page may call it without knowing
// whether anything was running.
Result<std::nullptr_t> release_source_browser_analysis(CaptureCommands d, CallContext& ctx,
                                                       ReleaseArgs a) {
  if (ctx.window() != kMainWindowLabel) return fail(other(kReleaseNotMain));
  if (d.explorer) ex::release_explorer_analysis(*d.explorer, a.drag_id);
  return nullptr;
}

// Runs in three stages: take the slot, obtain the classifier guard, then carry failure through the
// later steps, each of which is skipped once it is set. Errors before the third stage return at
// once and leave the automatic classification setting as it was.
lib::Task<std::vector<std::string>> finish_source_browser_analysis(CaptureCommands d,
                                                                   CallContext ctx, FinishArgs a) {
  if (ctx.window() != kMainWindowLabel) co_return fail(other(kFinishNotMain));
  if (!d.explorer) co_return fail(other(kSlotStale));
  // Taken out under the lock, so that one finish at most acts on a drag.
  auto taken = d.explorer->with([&](std::optional<ex::CurrentExplorerAnalysis>& cur)
                                    -> std::shared_ptr<ex::CurrentExplorerAnalysis> {
    // Also refuses a finish that arrives before the capture has written its asset id, and leaves
    // the slot in place in that case.
    if (!cur || cur->drag_id != a.drag_id || cur->asset_id != a.asset_id) return nullptr;
    auto out = std::make_shared<ex::CurrentExplorerAnalysis>(std::move(*cur));
    // A moved-from optional still counts as filled, so the reset is what empties the slot for the
    // next drag.
    cur.reset();
    return out;
  });
  if (!taken) co_return fail(other(kSlotStale));

  // The guard is awaited before the result because the checks and the stop flag below need its
  // classifier. Nothing to take after the wait means the analysis ended without sending one.
  co_await taken->guard.wait();
  auto handed = taken->guard.try_take();
  if (!handed) co_return fail(other(kAnalysisEndedKept));
  // The channel carries either a refusal text or the guard itself; a text goes to the page
  // unchanged.
  if (auto* text = std::get_if<std::string>(&*handed)) co_return fail(other(*text));
  // Stays in this frame to the end of the call. classifier and the pointer to its stop flag given
  // to the discovery refer to what it holds, so it must not be released or moved away earlier.
  ex::ExplorerClassifierGuard guard = std::get<ex::ExplorerClassifierGuard>(std::move(*handed));
  const auto& env = d.explorer->env();
  auto& classifier = *guard.classifier();

  auto allowed = co_await ctx.blocking(
      [&] { return lc::check_capture_auto_classification(*d.db, env.qiv_switch); });
  if (!allowed) co_return fail(other(allowed.error()));

  std::optional<std::string> failure;
  co_await taken->result.wait();
  auto outcome = taken->result.try_take();
  // An empty outcome is a channel that ended without a judgement; a filled one may still hold an
  // error, whose text is kept.
  if (!outcome) {
    failure = std::string(kAnalysisEnded);
  } else if (!*outcome) {
    failure = outcome->error();
  }
  if (!failure) {
    // Checked a second time because the wait for the result can be long and the setting may have
    // been switched off, or a stop requested, in the meantime.
    auto again = co_await ctx.blocking(
        [&] { return lc::check_capture_auto_classification(*d.db, env.qiv_switch); });
    if (!again) {
      failure = again.error();
    } else if (classifier.stop_requested.load()) {
      failure = std::string(kStopped);
    }
  }
  if (!failure) {
    auto judgement = std::move(**outcome);
    // The judgement comes from the drag's analysis, so it is tied to the stored asset here, before
    // the discovery uses it.
    judgement.asset_id = a.asset_id;
    core::labels::cloud::DiscoveryContext discovery{
        &classifier.stop_requested, d.db,
        understanding::cloud_discovery_understander(d.cloud, d.understand)};
    auto discovered = co_await core::labels::cloud::cloud_discover_labels(std::move(judgement),
                                                                          std::move(discovery));
    // A filled answer is the failure text; an empty one means the discovery went through.
    if (discovered) failure = std::move(*discovered);
  }
  if (!failure) {
    // The tags are read back from the database after the discovery, so the answer shows what is
    // stored rather than what was judged.
    auto tags = co_await ctx.blocking(
        [&] { return core::assets::list_asset_tags_blocking(*d.db, a.asset_id); });
    if (!tags) {
      failure = format_app_error(tags.error());
    } else {
      notify_assets_changed(ctx.app());
      co_return lc::capture_tag_names(*tags);
    }
  }
  // A failed judgement pauses automatic classification and shows why, unless the user stopped
  // it or it is no longer allowed anyway.
  if (!classifier.stop_requested.load()) {
    co_await ctx.blocking([&] {
      // Asked again right before the write: if classification is already off, neither the setting
      // nor the shown error is touched.
      if (!lc::check_capture_auto_classification(*d.db, env.qiv_switch)) return 0;
      (void)core::labels::set_local_classification_enabled(*d.db, false);
      if (env.events) lc::set_classification_error(classifier, *env.events, *failure);
      return 0;
    });
  }
  // failure is set on each way that leads here, as the successful one has returned above with the
  // tag names.
  co_return fail(other(*failure));
}

}  // namespace

// Stops at the first name that cannot be added and returns that error, leaving the later ones
// unregistered.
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
