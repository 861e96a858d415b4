// Colour buckets: the palette, listing by bucket, the background rebuild and the colours of
// files outside the library.
#include <boost/asio/post.hpp>

#include "commands/library_common.h"
#include "commands/register.h"
#include "core/file_workspace/external_preview.h"
#include "core/library/asset_colors.h"
#include "core/library/asset_queries.h"
#include "core/library/library_paths.h"
#include "media/colors.h"
#include "support/async_semaphore.h"
#include "support/runtime.h"

namespace qv::commands {

using lib::CallContext;
using lib::CommandTask;
using lib::ReplyValue;
using namespace library_detail;

namespace {

// Outside-file previews are costly; at most two are made at a time, first come first served.
std::shared_ptr<AsyncSemaphore> file_colors_permits() {
  static const auto permits = AsyncSemaphore::create(2);
  return permits;
}

Result<std::vector<std::string>> buckets_of_file(const std::filesystem::path& root,
                                                 const std::filesystem::path& file) {
  auto preview = QV_TRY(core::file_workspace::external_file_preview(root, nullptr, file));
  auto colors = QV_TRY(media::dominant_colors_of_file(preview));
  std::vector<std::string> keys;
  for (const auto& c : colors) {
    auto bucket = media::nearest_color_bucket(c);
    if (!bucket) continue;
    if (std::find(keys.begin(), keys.end(), *bucket) == keys.end()) keys.emplace_back(*bucket);
  }
  return keys;
}

}  // namespace

Result<void> register_library_color_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("palette_overview", [](CallContext ctx) -> CommandTask {
    auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto counted =
        co_await blocking([&] { return core::library::color_bucket_counts(*db, project_id); });
    auto rows = QV_CO_TRY(std::move(counted));
    ReplyValue out = ReplyValue::array();
    for (const auto& r : rows) {
      ReplyValue o = ReplyValue::object();
      o["key"] = r.key;
      o["count"] = r.count;
      o["hex"] = r.hex;
      out.push_back(std::move(o));
    }
    co_return out;
  }));

  QV_TRY(d.add_spawned("list_assets_by_color", [](CallContext ctx) -> CommandTask {
    auto bucket = QV_CO_TRY(ctx.arg<std::string>("bucket"));
    auto folder_id = QV_CO_TRY(ctx.optional_arg<std::string>("folderId"));
    auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
    core::library::Page page;
    page.limit = QV_CO_TRY(ctx.optional_arg<std::int64_t>("limit")).value_or(500);
    page.offset = QV_CO_TRY(ctx.optional_arg<std::int64_t>("offset")).value_or(0);
    auto filter = QV_CO_TRY(listing_filter(ctx, std::move(project_id)));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done1 = co_await blocking([&] {
      return core::library::list_assets_by_color_blocking(*db, folder_id, bucket, filter, page);
    });
    auto assets = QV_CO_TRY(std::move(done1));
    co_return core::library::asset_list_json(
        core::library::collapse_generation_sessions(std::move(assets)));
  }));

  QV_TRY(d.add_spawned("recompute_colors", [](CallContext ctx) -> CommandTask {
    auto db = QV_CO_TRY(library_db(ctx));
    lib::AppHandle* app = &ctx.app();
    // Not awaited: the page follows the progress events.
    boost::asio::post(global_runtime().blocking_executor(), [db, app] {
      core::library::recompute_asset_colors(*db, [app](const auto& p) {
        nlohmann::json payload = {{"done", p.done}, {"total", p.total}};
        if (p.ended) payload["ended"] = true;
        app->emit_event("color://rebuild-progress", payload);
      });
    });
    co_return nullptr;
  }));

  QV_TRY(d.add_spawned("file_colors", [](CallContext ctx) -> CommandTask {
    auto path = QV_CO_TRY(ctx.arg<std::string>("path"));
    auto paths = QV_CO_TRY(ctx.state<core::library::LibraryPaths>("paths"));
    auto permit = co_await file_colors_permits()->acquire();
    auto done2 = co_await blocking(
        [&] { return buckets_of_file(paths->root, std::filesystem::path(path)); });
    auto keys = QV_CO_TRY(std::move(done2));
    permit.release();
    ReplyValue out = ReplyValue::array();
    for (auto& k : keys) out.push_back(std::move(k));
    co_return out;
  }));
  return {};
}

}  // namespace qv::commands
