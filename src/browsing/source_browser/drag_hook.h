// The drag hook of the source browser: a start notice starts the analysis of the dragged picture,
// an end notice lets an unclaimed analysis go 2 s later. The work runs off the UI thread.
#pragma once

#include <memory>

#include "browsing/source_browser/source_browser.h"

namespace qv {
class Runtime;
}
namespace qv::core::local_classification::explorer {
class ExplorerAnalysis;
}

namespace qv::browsing::source_browser {

// `runtime` outlives the hook.
SourceDragHook explorer_drag_hook(
    std::shared_ptr<core::local_classification::explorer::ExplorerAnalysis> analysis,
    Runtime& runtime);

}  // namespace qv::browsing::source_browser
