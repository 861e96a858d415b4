// Renaming, deleting and showing assets' files: rename, the deletions, the library visibility
// of canvas images, and handing files to the desktop to open or reveal.
#include <filesystem>
#include <system_error>

#include "commands/library_common.h"
#include "commands/register.h"
#include "core/library/asset_delete.h"
#include "core/library/asset_location.h"
#include "core/library/asset_rename.h"
#include "core/projects/asset_removal.h"
#include "core/projects/library_visibility.h"
#include "platform/system_open.h"

namespace qv::commands {
namespace {

using lib::CallContext;
using lib::CommandTask;
using namespace library_detail;
using platform::SystemOpenAction;

Result<std::shared_ptr<core::library::LibraryPaths>> library_paths(const CallContext& ctx) {
  return ctx.state<core::library::LibraryPaths>("paths");
}

void emit_projects_and_library_changed(const CallContext& ctx) {
  ctx.app().emit_event("projects://changed", nullptr);
  ctx.app().emit_event("library://assets-changed", nullptr);
}

// The page hands over any text: only an existing regular file (links followed) is handed on.
Result<std::filesystem::path> require_existing_file(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) {
    return fail(other_error("文件不存在: " + path));
  }
  return std::filesystem::path(path);
}

CommandTask open_page_path(CallContext ctx, SystemOpenAction action) {
  auto path = QV_CO_TRY(ctx.arg<std::string>("path"));
  auto file = QV_CO_TRY(require_existing_file(path));
  auto done = co_await blocking([&] { return platform::launch_system_open(file, action); });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

}  // namespace

Result<void> register_library_asset_file_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("rename_asset", [](CallContext ctx) -> CommandTask {
    auto id = QV_CO_TRY(ctx.arg<std::string>("id"));
    auto new_name = QV_CO_TRY(ctx.arg<std::string>("newName"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done =
        co_await blocking([&] { return core::library::rename_asset_blocking(*db, id, new_name); });
    QV_CO_TRY(std::move(done));
    ctx.app().emit_event("library://assets-changed", {{"id", id}});
    co_return nullptr;
  }));

  QV_TRY(d.add_spawned("delete_asset", [](CallContext ctx) -> CommandTask {
    auto id = QV_CO_TRY(ctx.arg<std::string>("id"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto paths = QV_CO_TRY(library_paths(ctx));
    auto folder = data_folder(ctx);
    auto done = co_await blocking(
        [&] { return core::library::delete_asset_blocking(*paths, folder.get(), *db, id); });
    QV_CO_TRY(std::move(done));
    emit_projects_and_library_changed(ctx);
    co_return nullptr;
  }));

  QV_TRY(d.add_spawned("delete_asset_with_mode", [](CallContext ctx) -> CommandTask {
    auto id = QV_CO_TRY(ctx.arg<std::string>("id"));
    auto mode_text = QV_CO_TRY(ctx.arg<std::string>("mode"));
    auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
    auto mode = QV_CO_TRY(core::projects::parse_asset_removal_mode(mode_text));
    auto db = QV_CO_TRY(library_db(ctx));
    auto paths = QV_CO_TRY(library_paths(ctx));
    auto folder = data_folder(ctx);
    auto done = co_await blocking([&] {
      return core::projects::delete_asset_with_mode_blocking(*paths, folder.get(), *db, id, mode,
                                                             project_id);
    });
    auto outcome = QV_CO_TRY(std::move(done));
    emit_projects_and_library_changed(ctx);
    co_return core::projects::serialize_asset_removal_outcome(outcome);
  }));

  QV_TRY(d.add_spawned("set_canvas_asset_library_visibility", [](CallContext ctx) -> CommandTask {
    auto project_id = QV_CO_TRY(ctx.arg<std::string>("projectId"));
    auto asset_id = QV_CO_TRY(ctx.arg<std::string>("assetId"));
    auto visible = QV_CO_TRY(ctx.arg<bool>("visible"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done = co_await blocking([&] {
      return core::projects::set_canvas_asset_library_visibility_blocking(*db, project_id, asset_id,
                                                                          visible);
    });
    QV_CO_TRY(std::move(done));
    emit_projects_and_library_changed(ctx);
    co_return nullptr;
  }));

  QV_TRY(d.add_spawned("reveal_path_in_explorer", [](CallContext ctx) -> CommandTask {
    return open_page_path(std::move(ctx), SystemOpenAction::kReveal);
  }));

  QV_TRY(d.add_spawned("open_path_with_system", [](CallContext ctx) -> CommandTask {
    return open_page_path(std::move(ctx), SystemOpenAction::kOpen);
  }));

  QV_TRY(d.add_spawned("reveal_asset_folder", [](CallContext ctx) -> CommandTask {
    auto id = QV_CO_TRY(ctx.arg<std::string>("id"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done = co_await blocking([&]() -> Result<void> {
      auto file = QV_TRY(core::library::existing_asset_file(*db, id));
      return platform::launch_system_open(file, SystemOpenAction::kReveal);
    });
    QV_CO_TRY(std::move(done));
    co_return nullptr;
  }));
  return {};
}

}  // namespace qv::commands
