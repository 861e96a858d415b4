// Imports: files, folders (an onboarding pack folder as a whole), image data URLs and annotated
// images; and library pictures read back as data URLs.
#include "collect/browser_image.h"
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/assets/data_url.h"
#include "core/assets/image_read_back.h"
#include "core/assets/import_jobs.h"
#include "core/assets/ingest.h"
#include "core/events.h"
#include "core/onboarding/builtin_pack.h"
#include "core/onboarding/onboarding_pack.h"
#include "core/onboarding/pack.h"
#include "core/projects/projects.h"
#include "core/records/analyses.h"
#include "core/records/annotations.h"
#include "lib/autoname_hook.h"
#include "lib/command_rows.h"
#include "support/ids.h"
#include "support/log.h"
#include "support/unicode.h"

namespace qv::commands {
namespace {

using core::assets::Asset;
using core::assets::LibraryPaths;
using core::file_workspace::FileWorkspaceState;
using lib::CallContext;
using namespace library_detail;

// Brings pictures into the library and reads them back. An import works out the target library
// paths from the optional project, stores the files in the blocking pool, links the new assets to
// the project, schedules automatic naming and finally emits the change event. The order matters:
// assets must be stored before they can be linked, and pages are told last. Files and plain
// folders share finish_import, single data URLs share link_or_answer, and pack folders take a path
// of their own. Annotated pictures also get an analysis record, and the temporary save skips links
// and events.
auto lg() { return log::logger("commands::library_import"); }

struct ImportFilesArgs {
  std::vector<std::string> sources;
  std::optional<std::string> project_id;
  static constexpr auto json_record =
      json::record({.name = "ImportFilesArgs"}, json::field("sources", &ImportFilesArgs::sources),
                   json::field("projectId", &ImportFilesArgs::project_id));
};

// Used by both import_folder and list_import_folder_files, so the plan and the import can be asked
// for with the same path and project.
struct ImportFolderArgs {
  std::string path;
  std::optional<std::string> project_id;
  static constexpr auto json_record =
      json::record({.name = "ImportFolderArgs"}, json::field("path", &ImportFolderArgs::path),
                   json::field("projectId", &ImportFolderArgs::project_id));
};

// What a folder import would take, for a page that imports it a batch at a time: the picture
// files in the order the folder import walks them, or the word that the folder is an onboarding
// pack (which only goes in whole, through import_folder).
struct FolderImportPlan {
  // When this is true the other two members keep their starting values, because the planner
  // returns before it walks the folder: an empty file list then does not mean an empty folder.
  bool onboarding_pack = false;
  // Each entry is valid UTF-8 and has the form import_files takes in its sources.
  std::vector<std::string> files;
  // Pictures whose path is not valid UTF-8: they cannot be named to the page, nor sent back.
  std::uint64_t unnamed = 0;
  static constexpr auto json_record =
      json::record({.name = "FolderImportPlan"},
                   json::field("onboardingPack", &FolderImportPlan::onboarding_pack),
                   json::field("files", &FolderImportPlan::files),
                   json::field("unnamed", &FolderImportPlan::unnamed));
};

// The source does two jobs: it is passed on to the storing call, and it decides whether the
// picture is named automatically.
struct ImportImageBytesArgs {
  std::string data_url;
  std::optional<std::string> file_name;
  std::optional<std::string> project_id;
  std::string source;
  static constexpr auto json_record = json::record(
      {.name = "ImportImageBytesArgs"}, json::field("dataUrl", &ImportImageBytesArgs::data_url),
      json::field("fileName", &ImportImageBytesArgs::file_name),
      json::field("projectId", &ImportImageBytesArgs::project_id),
      json::field("source", &ImportImageBytesArgs::source));
};

// Here the annotation text is required, since it becomes an analysis record; in the temporary save
// below it may be absent.
struct SaveAnnotatedImageArgs {
  std::string data_url;
  std::string file_name;
  std::optional<std::string> project_id;
  std::string annotation_json;
  static constexpr auto json_record = json::record(
      {.name = "SaveAnnotatedImageArgs"}, json::field("dataUrl", &SaveAnnotatedImageArgs::data_url),
      json::field("fileName", &SaveAnnotatedImageArgs::file_name),
      json::field("projectId", &SaveAnnotatedImageArgs::project_id),
      json::field("annotationJson", &SaveAnnotatedImageArgs::annotation_json));
};

struct SaveAnnotationTempArgs {
  std::string data_url;
  std::string file_name;
  std::optional<std::string> annotation_json;
  static constexpr auto json_record = json::record(
      {.name = "SaveAnnotationTempArgs"}, json::field("dataUrl", &SaveAnnotationTempArgs::data_url),
      json::field("fileName", &SaveAnnotationTempArgs::file_name),
      json::field("annotationJson", &SaveAnnotationTempArgs::annotation_json));
};

// Pictures cut from a video or taken from a workflow template keep the name they came with.
bool names_itself(std::string_view source) {
  // An exact, case-sensitive match: "video-frame" keeps its name, while "Video-Frame" would be
  // scheduled for automatic naming. A new source that brings its own name has to be added here.
  return source == "video-frame" || source == "workflow-template";
}

// A picture handed over as a data URL, stored in the library (in the project's folder when one
// is named).
Result<Asset> import_data_url(const LibraryPaths& paths, FileWorkspaceState* folder,
                              db::Database& db, std::string_view data_url,
                              const std::optional<std::string>& file_name,
                              const std::optional<std::string>& project_id,
                              std::string_view source) {
  // Decoding comes first, so a malformed data URL fails before a project is looked up or a file is
  // stored.
  const auto bytes = QV_TRY(core::assets::decode_data_url(data_url));
  // Without a project id the same call still supplies the target, so the store below has one path
  // for both cases.
  const LibraryPaths target =
      QV_TRY(core::projects::resolve_target_project(paths, folder, db, project_id));
  return collect::import_browser_image_bytes(target, folder, db, bytes, "", file_name, std::nullopt,
                                             source);
}

// Links stored assets to the project, or logs why not; the failure is returned.
boost::asio::awaitable<Result<std::uint64_t>> link_to_project(const CallContext& ctx,
                                                              db::Database& db,
                                                              const std::string& project_id,
                                                              const std::vector<Asset>& assets) {
  // The parameters are references and a coroutine does not copy what they refer to, so callers
  // must keep the assets and ids alive until this await is done. The callers here do so by
  // awaiting it directly.
  auto linked = co_await ctx.blocking([&] {
    return core::projects::link_assets_to_project(db, project_id,
                                                  core::assets::collect_record_ids(assets));
  });
  if (!linked) {
    lg()->warn("failed to link {} imported asset(s) to project {}: {}", assets.size(), project_id,
               format_app_error(linked.error()));
  }
  // Returned even after a warning, so each caller decides whether a failed link fails the whole
  // command.
  co_return linked;
}

// The assets are in the library whatever happens to the link: a failed link is still announced,
// so the pages show what was stored, and the call then answers with what went wrong.
boost::asio::awaitable<Result<void>> link_or_answer(const CallContext& ctx, db::Database& db,
                                                    const std::optional<std::string>& project_id,
                                                    const std::vector<Asset>& assets) {
  // No project means nothing to link, which counts as success. No event is sent on the successful
  // paths, because the caller still has work to do and sends its own.
  if (!project_id) co_return Result<void>{};
  const auto linked = co_await link_to_project(ctx, db, *project_id, assets);
  if (linked) co_return Result<void>{};
  // Sent here because callers leave on this error before they reach their own event. Each outcome
  // therefore gives one event: this one on failure, the caller's on success.
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return fail(
      AppError::other("素材已写入素材库，但未能加入目标项目：" + format_app_error(linked.error())));
}

// The end of a file or folder import: the project link, automatic naming and the change event.
boost::asio::awaitable<Result<void>> finish_import(const CallContext& ctx,
                                                   const LibraryCommands& library,
                                                   const std::optional<std::string>& project_id,
                                                   const std::vector<Asset>& assets) {
  // A failed link ends the import here, so automatic naming is not scheduled for those assets even
  // though they are stored.
  auto linked = co_await link_or_answer(ctx, *library.db, project_id, assets);
  QV_CO_TRY(std::move(linked));
  // Scheduled one asset at a time but announced once: three imported files give three naming
  // requests and a single change event. An empty list skips the loop and still sends the event.
  for (const auto& asset : assets) library.naming->schedule_auto_name(asset);
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return Result<void>{};
}

lib::Task<std::vector<Asset>> import_files(LibraryCommands library, CallContext ctx,
                                           ImportFilesArgs a) {
  auto db = library.db;
  auto paths = library.paths;
  auto folder = library.workspace;
  // Finding the target and storing the files share one job, so a project that cannot be resolved
  // stops the import before a file is read in.
  auto assets_result = co_await ctx.blocking([&]() -> Result<std::vector<Asset>> {
    const LibraryPaths target =
        QV_TRY(core::projects::resolve_target_project(*paths, folder.get(), *db, a.project_id));
    return core::assets::import_file_list(target, folder.get(), *db, a.sources);
  });
  const auto assets = QV_CO_TRY(std::move(assets_result));
  // Borrows the assets, which stay in this frame until the reply is made from them.
  auto finished = co_await finish_import(ctx, library, a.project_id, assets);
  QV_CO_TRY(std::move(finished));
  co_return assets;
}

// An onboarding pack folder goes into a project whole, with its canvas.
lib::Task<std::int64_t> import_onboarding_pack(
    const CallContext& ctx, db::Database& db, const LibraryPaths& target,
    core::file_workspace::FileWorkspaceState* data_folder, const std::string& path,
    const std::optional<std::string>& project_id) {
  // A pack cannot be imported without a project, so this is refused before the import job is
  // queued. Past this line the project id can be dereferenced.
  if (!project_id) co_return fail(AppError::other("请先新建创作，再导入包含画板的初始引导"));
  auto imported_result = co_await ctx.blocking([&] {
    return core::onboarding::import_onboarding_pack(target, data_folder, db, path, *project_id,
                                                    core::onboarding::builtin_pack_manifest());
  });
  const auto imported = QV_CO_TRY(std::move(imported_result));
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  // The asset event goes out after each successful call, but the canvas event only if the result
  // says the pack was really imported; the count is returned in both cases.
  if (imported.imported) {
    ctx.app().emit_event(core::events::kProjectCanvasImported, {{"projectId", *project_id}});
  }
  co_return static_cast<std::int64_t>(imported.asset_count);
}

lib::Task<std::int64_t> import_folder(LibraryCommands library, CallContext ctx,
                                      ImportFolderArgs a) {
  auto db = library.db;
  auto paths = library.paths;
  auto folder = library.workspace;
  // Resolved ahead of the pack test because both branches below write to this target; a failure
  // here ends the command before the folder is looked at.
  auto target_result = co_await ctx.blocking([&] {
    return core::projects::resolve_target_project(*paths, folder.get(), *db, a.project_id);
  });
  const LibraryPaths target = QV_CO_TRY(std::move(target_result));
  // A plain yes or no without an error to unwrap, so a folder not recognised as a pack goes on to
  // the ordinary import.
  const bool pack =
      co_await ctx.blocking([&] { return core::onboarding::is_onboarding_pack_folder(a.path); });
  if (pack) {
    // Awaited within this call, which keeps the database, target and arguments alive for the
    // references the pack import takes. It does its own events, so finish_import is not run for
    // packs.
    co_return co_await import_onboarding_pack(ctx, *db, target, library.workspace.get(), a.path,
                                              a.project_id);
  }

  // Gives back the stored assets directly and not a Result, so there is no error to unwrap: a
  // folder that yields nothing appears as an empty list and, if linking succeeds, as a reply of 0.
  const auto assets = co_await ctx.blocking(
      [&] { return core::assets::ingest_paths(target, folder.get(), *db, a.path); });
  auto finished = co_await finish_import(ctx, library, a.project_id, assets);
  QV_CO_TRY(std::move(finished));
  co_return static_cast<std::int64_t>(assets.size());
}

// Only plans: it stores nothing and emits nothing. It applies the same pack test as import_folder,
// so a folder that would go in whole is reported as a pack and not as loose pictures.
lib::Task<FolderImportPlan> list_import_folder_files(LibraryCommands library, CallContext ctx,
                                                     ImportFolderArgs a) {
  auto db = library.db;
  auto paths = library.paths;
  auto folder = library.workspace;
  auto plan_result = co_await ctx.blocking([&]() -> Result<FolderImportPlan> {
    // The folders left out are those of the library the import would write to.
    const LibraryPaths target =
        QV_TRY(core::projects::resolve_target_project(*paths, folder.get(), *db, a.project_id));
    FolderImportPlan plan;
    if (core::onboarding::is_onboarding_pack_folder(a.path)) {
      plan.onboarding_pack = true;
      return plan;
    }
    for (auto& file : core::assets::collect_library_import_files(target, a.path)) {
      std::string text = file.string();
      // Ten pictures of which one has an undecodable name give nine files and unnamed 1, so the
      // page can still tell that something was left out.
      if (text::is_valid_utf8(text)) {
        plan.files.push_back(std::move(text));
      } else {
        ++plan.unnamed;
      }
    }
    return plan;
  });
  co_return QV_CO_TRY(std::move(plan_result));
}

lib::Task<Asset> import_image_bytes(LibraryCommands library, CallContext ctx,
                                    ImportImageBytesArgs a) {
  auto db = library.db;
  auto paths = library.paths;
  auto folder = library.workspace;
  auto asset_result = co_await ctx.blocking([&] {
    // The job does the decoding, the project lookup and the storing; the link is left to the steps
    // after it.
    return import_data_url(*paths, folder.get(), *db, a.data_url, a.file_name, a.project_id,
                           a.source);
  });
  const Asset asset = QV_CO_TRY(std::move(asset_result));
  // The link helpers take a list, so the single asset is wrapped in one; it must live until the
  // await below returns.
  const std::vector<Asset> stored{asset};
  auto linked = co_await link_or_answer(ctx, *db, a.project_id, stored);
  QV_CO_TRY(std::move(linked));
  // Comes after the link check, so a picture whose link failed is not scheduled. For a source such
  // as "video-frame" the step is skipped, but the change event still follows.
  if (!names_itself(a.source)) library.naming->schedule_auto_name(asset);
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return asset;
}

// Reads only, so no event follows. The picture comes back as one string in the reply.
lib::Task<std::string> read_image_data_url(LibraryCommands library, CallContext ctx, PathArgs a) {
  auto db = library.db;
  auto paths = library.paths;
  auto folder = library.workspace;
  auto result = co_await ctx.blocking([&] {
    return core::assets::read_image_data_url_blocking(*paths, folder.get(), *db, a.path);
  });
  co_return QV_CO_TRY(std::move(result));
}

// The annotation is the editor's own document: stored as it came, as the picture's analysis.
Result<Asset> store_annotated_image(const LibraryPaths& paths, FileWorkspaceState* folder,
                                    db::Database& db, const SaveAnnotatedImageArgs& a) {
  // The picture is stored first because the analysis record needs the id it is given. The fixed
  // source "annotation" is passed on to the storing call.
  Asset asset = QV_TRY(
      import_data_url(paths, folder, db, a.data_url, a.file_name, a.project_id, "annotation"));
  core::records::AnalysisRecord analysis;
  // The id takes its time from the database's clock and not from the system directly, so whoever
  // controls that clock also controls the time part of the id.
  analysis.id = ids::new_ulid(db.clock());
  analysis.asset_id = asset.id;
  // The same word is sent as the kind in the analyses event of save_annotated_image, so the two
  // have to change together.
  analysis.kind = "annotation";
  analysis.payload = a.annotation_json;
  QV_TRY(core::records::insert_analysis(db, analysis));
  return asset;
}

// A failed project link is only logged: the annotated picture is in the library either way.
lib::Task<Asset> save_annotated_image(LibraryCommands library, CallContext ctx,
                                      SaveAnnotatedImageArgs a) {
  auto db = library.db;
  auto paths = library.paths;
  auto folder = library.workspace;
  auto asset_result =
      co_await ctx.blocking([&] { return store_annotated_image(*paths, folder.get(), *db, a); });
  const Asset asset = QV_CO_TRY(std::move(asset_result));
  const std::vector<Asset> stored{asset};
  // Uses link_to_project directly and drops its result, where the imports go through
  // link_or_answer. The warning is already logged there, and the reply stays a success.
  if (a.project_id) co_await link_to_project(ctx, *db, *a.project_id, stored);
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  // Two events because two things were added, a picture and an analysis. The key is spelled
  // asset_id here, while the canvas event uses projectId, so listeners must read each as written.
  ctx.app().emit_event(core::events::kAnalysesChanged,
                       {{"asset_id", asset.id}, {"kind", "annotation"}});
  co_return asset;
}

// Does not link, name or announce the result. The database object is used here only for its file
// environment and clock, and the asset in the reply is what the caller gets to work with.
lib::Task<Asset> save_annotation_temp(LibraryCommands library, CallContext ctx,
                                      SaveAnnotationTempArgs a) {
  auto paths = library.paths;
  auto result = co_await ctx.blocking([&]() -> Result<Asset> {
    const auto bytes = QV_TRY(core::assets::decode_data_url(a.data_url));
    // The extension is taken from the data URL and not from the file name; if none can be found,
    // the call fails before the save starts.
    const std::string ext = QV_TRY(core::records::annotation_export_extension(a.data_url));
    return core::records::save_annotation_temp_blocking(library.db->file_env(), library.db->clock(),
                                                        *paths, bytes, ext, a.file_name,
                                                        a.annotation_json);
  });
  co_return QV_CO_TRY(std::move(result));
}

}  // namespace

// Pages call the commands by these strings. A row that fails ends the registration with its error,
// so the commands after it are missing too.
Result<void> register_library_import_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("import_files", import_files));
  QV_TRY(d.add("import_folder", import_folder));
  QV_TRY(d.add("list_import_folder_files", list_import_folder_files));
  QV_TRY(d.add("import_image_bytes", import_image_bytes));
  QV_TRY(d.add("read_image_data_url", read_image_data_url));
  QV_TRY(d.add("save_annotated_image", save_annotated_image));
  QV_TRY(d.add("save_annotation_temp", save_annotation_temp));
  return {};
}

}  // namespace qv::commands
