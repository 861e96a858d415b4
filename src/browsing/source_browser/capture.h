// The drop of a picture dragged out of the source view: read through the view (or taken from the
// bytes the drag's analysis already read), imported into the library and, when a project is
// named, linked to it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv {
class Runtime;
}
namespace qv::lib {
class AutoNaming;
class WebViews;
}  // namespace qv::lib
namespace qv::core::local_classification::explorer {
class ExplorerAnalysis;
}

namespace qv::browsing::source_browser {

// What a capture works with; `naming` and `explorer` may be null.
struct CaptureServices {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  std::shared_ptr<lib::AutoNaming> naming;
  std::shared_ptr<core::local_classification::explorer::ExplorerAnalysis> explorer;
};

// One drop; both addresses are already checked capture addresses.
struct CaptureRequest {
  std::string image_url;
  std::string page_url;
  std::optional<std::string> project_id;
  std::optional<std::string> drag_id;
};

// Imports the dropped picture. Refusals, in order: "探索浏览器尚未打开" (no source view), the
// shell's text for the view's address, "来源页面已切换，请重新拖入图片" (the view left the page's
// origin), "采集目标项目已不存在" (the project is gone before the read), the read's failure,
// "采集目标项目已被删除，未导入图片" (gone after it) and the import's failure. A stored picture
// is recorded on the drag's analysis, named automatically and announced through
// `assets_changed` (which must not throw). `views` (may be null) and `runtime` outlive the call.
boost::asio::awaitable<Result<core::assets::Asset>> capture_source_image(
    CaptureServices with, lib::WebViews* views, Runtime& runtime, CaptureRequest wanted,
    std::function<void()> assets_changed);

}  // namespace qv::browsing::source_browser
