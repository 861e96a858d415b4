#include "browsing/source_browser/capture.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <span>
#include <utility>

#include "browsing/source_browser/source_browser.h"
#include "browsing/source_browser/view_fetch.h"
#include "collect/browser_image.h"
#include "core/local_classification/explorer/explorer_analysis.h"
#include "core/projects/projects.h"
#include "lib/autoname_hook.h"
#include "lib/web_views.h"
#include "support/runtime.h"

namespace qv::browsing::source_browser {

namespace {

namespace asio = boost::asio;
namespace lc = core::local_classification;
namespace ex = core::local_classification::explorer;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kProjectGone = "采集目标项目已不存在";
constexpr std::string_view kProjectDeleted = "采集目标项目已被删除，未导入图片";

AppError other(std::string_view text) { return AppError::other(std::string(text)); }

// The project is read again here: it may have gone while the picture was read.
Result<core::assets::Asset> store_captured_image(const CaptureServices& d, const std::string& bytes,
                                                 const std::string& source_url,
                                                 const std::optional<std::string>& project_id) {
  if (project_id) {
    auto project = QV_TRY(core::projects::get_project_summary(*d.db, *project_id));
    if (!project) return fail(other(kProjectDeleted));
  }
  auto target = QV_TRY(
      core::projects::resolve_target_project(*d.paths, d.workspace.get(), *d.db, project_id));
  const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto asset = QV_TRY(collect::import_browser_image_bytes(
      target, d.workspace.get(), *d.db, data, source_url, std::nullopt, std::nullopt, "extension"));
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
  auto watch =
      state.with([&](std::optional<ex::CurrentExplorerAnalysis>& cur)
                     -> std::optional<ex::OnceChannel<ex::FetchedImage>::Receiver::Watcher> {
        if (!cur || cur->drag_id != drag_id || !cur->claimed || cur->image_url != image_url ||
            cur->page_url != page_url) {
          return std::nullopt;
        }
        return cur->image.watch();
      });
  if (!watch) co_return std::nullopt;
  if (!clock) clock = lc::steady_loop_pause();
  auto first = co_await (watch->wait() || clock->wait(kViewCallLimit));
  if (first.index() == 1) co_return std::nullopt;
  auto value = watch->peek();
  if (!value || !*value || !**value) co_return std::nullopt;
  co_return std::string(***value);
}

}  // namespace

asio::awaitable<Result<core::assets::Asset>> capture_source_image(
    CaptureServices d, lib::WebViews* views, Runtime& runtime, CaptureRequest a,
    std::function<void()> assets_changed) {
  if (!views || !views->has_child(kSourceViewLabel)) co_return fail(other(ex::kNoSourceView));
  auto shown = views->current_url(kSourceViewLabel);
  if (!shown) co_return fail(other(format_app_error(shown.error())));
  if (!ex::same_origin(*shown, a.page_url)) co_return fail(other(ex::kPageSwitched));
  if (a.project_id) {
    auto project = co_await run_blocking(
        runtime, [&] { return core::projects::get_project_summary(*d.db, *a.project_id); });
    if (!project) co_return fail(project.error());
    if (!*project) co_return fail(other(kProjectGone));
  }
  // The drag's timers also time the capture's 45 s bounds; none without an analysis state.
  auto clock = d.explorer ? d.explorer->env().pause : nullptr;

  std::optional<std::string> bytes;
  if (a.drag_id && d.explorer) {
    ex::claim_explorer_analysis(*d.explorer, *a.drag_id, a.image_url, a.page_url);
    bytes = co_await prepared_bytes(*d.explorer, *a.drag_id, a.image_url, a.page_url, clock);
  }
  if (!bytes) {
    std::string label(kSourceViewLabel);
    auto fetching = fetch_image_via_devtools(*views, label, a.image_url, clock);
    auto read = co_await std::move(fetching);
    if (!read) co_return fail(read.error());
    bytes = std::move(*read);
  }
  auto asset = co_await run_blocking(
      runtime, [&] { return store_captured_image(d, *bytes, a.page_url, a.project_id); });
  if (!asset) co_return fail(asset.error());
  if (a.drag_id && d.explorer) {
    ex::store_explorer_analysis_result(*d.explorer, *a.drag_id, asset->id);
  }
  if (d.naming) d.naming->schedule_auto_name(*asset);
  if (assets_changed) assets_changed();
  co_return std::move(*asset);
}

}  // namespace qv::browsing::source_browser
