// Imports: files, folders (an onboarding pack folder as a whole), image data URLs and annotated
// images; and library pictures read back as data URLs.
#include <filesystem>
#include <span>

#include "collect/browser_image.h"
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/library/analyses.h"
#include "core/library/annotations.h"
#include "core/library/data_url.h"
#include "core/library/image_read_back.h"
#include "core/library/import_jobs.h"
#include "core/library/ingest.h"
#include "core/onboarding/onboarding_pack.h"
#include "core/projects/projects.h"
#include "lib/autoname_hook.h"
#include "support/ids.h"
#include "support/log.h"

namespace qv::commands {
namespace {

using core::library::Asset;
using core::library::LibraryPaths;
using lib::CallContext;
using lib::CommandTask;
using lib::ReplyValue;
using namespace library_detail;

constexpr char kAssetsChanged[] = "library://assets-changed";

auto lg() { return log::logger("commands::library_import"); }

Result<std::shared_ptr<LibraryPaths>> library_paths(const CallContext& ctx) {
  return ctx.state<LibraryPaths>("paths");
}

std::vector<std::string> asset_ids(const std::vector<Asset>& assets) {
  std::vector<std::string> ids;
  ids.reserve(assets.size());
  for (const auto& a : assets) ids.push_back(a.id);
  return ids;
}

// The assets are in the library whatever happens here; a failed link is still announced, so the
// pages show what was stored, and then reported with what went wrong.
AppError link_failed(CallContext& ctx, const AppError& error) {
  ctx.app().emit_event(kAssetsChanged, nullptr);
  return AppError::other("素材已写入素材库，但未能加入目标项目：" + format_app_error(error));
}

// Pictures cut from a video or taken from a workflow template keep the name they came with.
bool names_itself(std::string_view source) {
  return source == "video-frame" || source == "workflow-template";
}

// The end of a file or folder import: the project link, automatic naming and the change event.
boost::asio::awaitable<Result<void>> finish_import(CallContext& ctx,
                                                   std::shared_ptr<db::Database> db,
                                                   const std::optional<std::string>& project_id,
                                                   const std::vector<Asset>& assets) {
  if (project_id) {
    auto linked = co_await blocking([&] {
      return core::projects::link_assets_to_project(*db, *project_id, asset_ids(assets));
    });
    if (!linked) {
      lg()->warn("failed to link imported assets to project {}: {}", *project_id,
                 format_app_error(linked.error()));
      co_return fail(link_failed(ctx, linked.error()));
    }
  }
  for (const auto& asset : assets) lib::schedule_auto_name(ctx.app(), *db, asset);
  ctx.app().emit_event(kAssetsChanged, nullptr);
  co_return Result<void>{};
}

CommandTask import_files(CallContext ctx) {
  auto sources = QV_CO_TRY(ctx.arg<std::vector<std::string>>("sources"));
  auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
  auto db = QV_CO_TRY(library_db(ctx));
  auto paths = QV_CO_TRY(library_paths(ctx));
  auto folder = data_folder(ctx);

  auto resolved = co_await blocking([&] {
    return core::projects::resolve_target_project(*paths, folder.get(), *db, project_id);
  });
  const LibraryPaths target = QV_CO_TRY(std::move(resolved));
  auto done = co_await blocking(
      [&] { return core::library::import_file_list(target, folder.get(), *db, sources); });
  const std::vector<Asset> assets = QV_CO_TRY(std::move(done));

  auto finished = co_await finish_import(ctx, db, project_id, assets);
  QV_CO_TRY(std::move(finished));
  co_return core::library::asset_list_json(assets);
}

CommandTask import_folder(CallContext ctx) {
  auto path = QV_CO_TRY(ctx.arg<std::string>("path"));
  auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
  auto db = QV_CO_TRY(library_db(ctx));
  auto paths = QV_CO_TRY(library_paths(ctx));
  auto folder = data_folder(ctx);

  auto resolved = co_await blocking([&] {
    return core::projects::resolve_target_project(*paths, folder.get(), *db, project_id);
  });
  const LibraryPaths target = QV_CO_TRY(std::move(resolved));
  const bool pack =
      co_await blocking([&] { return core::onboarding::is_onboarding_pack_folder(path); });

  if (pack) {
    if (!project_id) co_return fail(AppError::other("请先新建创作，再导入包含画板的初始引导"));
    auto done = co_await blocking(
        [&] { return core::onboarding::import_onboarding_pack(target, *db, path, *project_id); });
    const auto imported = QV_CO_TRY(std::move(done));
    ctx.app().emit_event(kAssetsChanged, nullptr);
    if (imported.rows_written) {
      ctx.app().emit_event("project-canvas://imported", {{"projectId", *project_id}});
    }
    co_return ReplyValue(imported.asset_count);
  }

  const std::vector<Asset> assets = co_await blocking(
      [&] { return core::library::ingest_paths(target, folder.get(), *db, path); });
  auto finished = co_await finish_import(ctx, db, project_id, assets);
  QV_CO_TRY(std::move(finished));
  co_return ReplyValue(static_cast<std::int64_t>(assets.size()));
}

CommandTask import_image_bytes(CallContext ctx) {
  auto data_url = QV_CO_TRY(ctx.arg<std::string>("dataUrl"));
  auto file_name = QV_CO_TRY(ctx.optional_arg<std::string>("fileName"));
  auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
  auto source = QV_CO_TRY(ctx.arg<std::string>("source"));
  auto db = QV_CO_TRY(library_db(ctx));
  auto paths = QV_CO_TRY(library_paths(ctx));
  auto folder = data_folder(ctx);

  auto done = co_await blocking([&]() -> Result<Asset> {
    const auto bytes = QV_TRY(core::library::decode_data_url(data_url));
    const LibraryPaths target =
        QV_TRY(core::projects::resolve_target_project(*paths, folder.get(), *db, project_id));
    return collect::import_browser_image_bytes(target, folder.get(), *db, bytes, "", file_name,
                                               std::nullopt, source);
  });
  const Asset asset = QV_CO_TRY(std::move(done));

  if (project_id) {
    auto linked = co_await blocking(
        [&] { return core::projects::link_assets_to_project(*db, *project_id, {asset.id}); });
    if (!linked) {
      lg()->warn("link pasted/dropped asset {} to project failed: {}", asset.id,
                 format_app_error(linked.error()));
      co_return fail(link_failed(ctx, linked.error()));
    }
  }
  if (!names_itself(source)) lib::schedule_auto_name(ctx.app(), *db, asset);
  ctx.app().emit_event(kAssetsChanged, nullptr);
  co_return core::library::asset_json(asset);
}

CommandTask read_image_data_url(CallContext ctx) {
  auto path = QV_CO_TRY(ctx.arg<std::string>("path"));
  auto db = QV_CO_TRY(library_db(ctx));
  auto paths = QV_CO_TRY(library_paths(ctx));
  auto folder = data_folder(ctx);
  auto done = co_await blocking(
      [&] { return core::library::read_image_data_url_blocking(*paths, folder.get(), *db, path); });
  auto url = QV_CO_TRY(std::move(done));
  co_return ReplyValue(std::move(url));
}

CommandTask save_annotated_image(CallContext ctx) {
  auto data_url = QV_CO_TRY(ctx.arg<std::string>("dataUrl"));
  auto file_name = QV_CO_TRY(ctx.arg<std::string>("fileName"));
  auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
  auto annotation_json = QV_CO_TRY(ctx.arg<std::string>("annotationJson"));
  auto db = QV_CO_TRY(library_db(ctx));
  auto paths = QV_CO_TRY(library_paths(ctx));
  auto folder = data_folder(ctx);

  auto done = co_await blocking([&]() -> Result<Asset> {
    const auto bytes = QV_TRY(core::library::decode_data_url(data_url));
    const LibraryPaths target =
        QV_TRY(core::projects::resolve_target_project(*paths, folder.get(), *db, project_id));
    Asset asset = QV_TRY(collect::import_browser_image_bytes(
        target, folder.get(), *db, bytes, "", file_name, std::nullopt, "annotation"));
    // The annotation is the editor's own document: stored as it came.
    core::library::AnalysisRecord analysis;
    analysis.id = ids::new_ulid();
    analysis.asset_id = asset.id;
    analysis.kind = "annotation";
    analysis.payload = annotation_json;
    QV_TRY(core::library::insert_analysis(*db, analysis));
    return asset;
  });
  const Asset asset = QV_CO_TRY(std::move(done));

  if (project_id) {
    auto linked = co_await blocking(
        [&] { return core::projects::link_assets_to_project(*db, *project_id, {asset.id}); });
    if (!linked) {
      lg()->warn("link annotated asset {} to project failed: {}", asset.id,
                 format_app_error(linked.error()));
    }
  }
  ctx.app().emit_event(kAssetsChanged, nullptr);
  ctx.app().emit_event("analyses://changed", {{"asset_id", asset.id}, {"kind", "annotation"}});
  co_return core::library::asset_json(asset);
}

CommandTask save_annotation_temp(CallContext ctx) {
  auto data_url = QV_CO_TRY(ctx.arg<std::string>("dataUrl"));
  auto file_name = QV_CO_TRY(ctx.arg<std::string>("fileName"));
  auto annotation_json = QV_CO_TRY(ctx.optional_arg<std::string>("annotationJson"));
  auto paths = QV_CO_TRY(library_paths(ctx));

  auto done = co_await blocking([&]() -> Result<Asset> {
    const auto bytes = QV_TRY(core::library::decode_data_url(data_url));
    const std::string ext = QV_TRY(core::library::annotation_export_extension(data_url));
    return core::library::save_annotation_temp_blocking(*paths, bytes, ext, file_name,
                                                        annotation_json);
  });
  const Asset asset = QV_CO_TRY(std::move(done));
  co_return core::library::asset_json(asset);
}

}  // namespace

Result<void> register_library_import_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("import_files", import_files));
  QV_TRY(d.add_spawned("import_folder", import_folder));
  QV_TRY(d.add_spawned("import_image_bytes", import_image_bytes));
  QV_TRY(d.add_spawned("read_image_data_url", read_image_data_url));
  QV_TRY(d.add_spawned("save_annotated_image", save_annotated_image));
  QV_TRY(d.add_spawned("save_annotation_temp", save_annotation_temp));
  return {};
}

}  // namespace qv::commands
