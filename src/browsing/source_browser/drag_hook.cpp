#include "browsing/source_browser/drag_hook.h"

#include <utility>

#include "core/local_classification/explorer/explorer_analysis.h"
#include "lib/dispatcher.h"
#include "support/log.h"

namespace qv::browsing::source_browser {

SourceDragHook explorer_drag_hook(
    std::shared_ptr<core::local_classification::explorer::ExplorerAnalysis> analysis,
    Runtime& runtime) {
  namespace ex = core::local_classification::explorer;
  return [analysis = std::move(analysis), &runtime](bool start, DragNotice notice) {
    if (!start) {
      ex::drop_unclaimed_explorer_analysis(analysis, std::move(notice.id));
      return;
    }
    // The start reads the database: not on the UI thread.
    lib::post_to_blocking_pool(runtime, [analysis, notice = std::move(notice)]() mutable {
      auto started = ex::start_explorer_drag_analysis(analysis, std::move(notice.id),
                                                      std::move(*notice.image_url),
                                                      std::move(*notice.page_url));
      if (!started) {
        log::logger("source_browser")->debug("drag analysis not started: {}", started.error());
      }
    });
  };
}

}  // namespace qv::browsing::source_browser
