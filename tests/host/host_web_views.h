// Child web views of the headless host: no browser engine draws them, but each keeps its place,
// visibility and address, puts every page it goes to before its navigation handler and reports
// the load, and reads addresses through a session of its own (the shared HTTP client), so that
// the source browser's capture and drag analysis run end to end against loopback sites.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "lib/web_views.h"

namespace qv::testhost {

// `app_data_dir` is where the views' data folders lie. Handlers run on the calling thread;
// reads answer on a thread of the views' own, joined when the views go.
std::unique_ptr<lib::WebViews> make_host_web_views(
    std::function<Result<std::filesystem::path>()> app_data_dir);

}  // namespace qv::testhost
