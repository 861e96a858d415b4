// Layer workspaces: the stored record of each asset, the flattened export into the library and
// the relay of the cloud's layer jobs.
#include "commands/layers.h"

#include "commands/command_args.h"
#include "commands/layer_cloud.h"
#include "commands/register.h"
#include "core/events.h"
#include "core/layers/flattened_export.h"
#include "core/layers/storage.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;

namespace {

using LayersRows = FamilyRows<LayersCommands>;

// The workspace is free JSON at this point; storing it is left to store_layer_workspace, which
// gets it unchanged.
struct SaveWorkspaceArgs {
  std::string asset_id;
  nlohmann::json workspace;
  static constexpr auto json_record = json::record(
      {.name = "LayerWorkspaceSaveArgs"}, json::field("assetId", &SaveWorkspaceArgs::asset_id),
      json::field("workspace", &SaveWorkspaceArgs::workspace, json::kDefault));
};

struct LayerExportArgs {
  std::string asset_id;
  nlohmann::json document;
  std::string data_url;
  std::optional<std::string> project_id;
  // An absent workflow is treated as false in layer_export.
  std::optional<bool> workflow;
  static constexpr auto json_record =
      json::record({.name = "LayerExportArgs"}, json::field("assetId", &LayerExportArgs::asset_id),
                   json::field("document", &LayerExportArgs::document, json::kDefault),
                   json::field("dataUrl", &LayerExportArgs::data_url),
                   json::field("projectId", &LayerExportArgs::project_id),
                   json::field("workflow", &LayerExportArgs::workflow));
};

// Workflow exports run one at a time in the whole program.
std::mutex& workflow_export_lock() {
  // Created on first use and shared by all callers, which is what makes the exports wait for one
  // another. A mutex held per call or per LayersCommands would not do that.
  static std::mutex lock;
  return lock;
}

// Reads the record stored for one asset, using both the library's root and the database.
lib::Task<nlohmann::json> layer_workspace_load(LayersCommands c, CallContext ctx, AssetIdArgs a) {
  auto loaded = co_await ctx.blocking(
      [&] { return core::layers::load_layer_workspace(c.paths->root, *c.db, a.asset_id); });
  auto value = QV_CO_TRY(std::move(loaded));
  // An asset without a stored workspace is no error: the empty optional becomes a JSON null, which
  // the page has to expect.
  co_return value ? std::move(*value) : nlohmann::json();
}

// Stores the workspace under its asset id on the pool and replies with null. A failed write is
// returned as an error.
lib::Task<std::nullptr_t> layer_workspace_save(LayersCommands c, CallContext ctx,
                                               SaveWorkspaceArgs a) {
  auto stored = co_await ctx.blocking([&] {
    return core::layers::store_layer_workspace(c.paths->root, *c.db, a.asset_id, a.workspace);
  });
  QV_CO_TRY(std::move(stored));
  co_return nullptr;
}

// Needs only the database, not the library's root, because it returns ids and no workspace
// contents.
lib::Task<std::vector<std::string>> layer_workspace_asset_ids(LayersCommands c, CallContext ctx,
                                                              lib::NoArgs) {
  auto ids =
      co_await ctx.blocking([&] { return core::layers::list_layer_workspace_asset_ids(*c.db); });
  co_return QV_CO_TRY(std::move(ids));
}

// Turns the page's flattened picture and its document into an asset in the library and replies
// with that asset.
lib::Task<core::assets::Asset> layer_export(LayersCommands c, CallContext ctx, LayerExportArgs a) {
  // The arguments are moved into the request, so a must not be read for these fields afterwards.
  // The flag is settled here as well: absent and false both give false.
  core::layers::FlattenedExport request{
      .asset_id = std::move(a.asset_id),
      .document = std::move(a.document),
      .data_url = std::move(a.data_url),
      .project_id = std::move(a.project_id),
      .workflow = a.workflow.value_or(false),
  };
  // The mutex is passed on without being locked here. Any waiting for it then happens on a pool
  // thread, not on the thread this coroutine runs on.
  auto exported = co_await ctx.blocking([&] {
    return core::layers::export_flattened_layers(*c.paths, c.workspace.get(), *c.db,
                                                 workflow_export_lock(), request);
  });
  // Keeps the event below for successful exports only, and sends it when the asset already exists,
  // so a listener that reloads at once can find it.
  auto asset = QV_CO_TRY(std::move(exported));
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return asset;
}

// Works with LayerCloudCommands instead of LayersCommands, as it touches neither the library nor
// the database. The peer it builds points into c, which lives until the relay has answered.
lib::Task<nlohmann::json> layer_cloud_request(LayerCloudCommands c, CallContext,
                                              LayerCloudRequestArgs a) {
  auto answer = co_await core::layers::relay_layer_cloud_request(
      layer_cloud_peer(*c.auth, *c.cloud), std::move(a.request));
  co_return QV_CO_TRY(std::move(answer));
}

}  // namespace

Result<void> register_layer_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LayersRows d(dispatcher, deps);
  QV_TRY(d.add("layer_workspace_load", layer_workspace_load));
  QV_TRY(d.add("layer_workspace_save", layer_workspace_save));
  QV_TRY(d.add("layer_workspace_asset_ids", layer_workspace_asset_ids));
  QV_TRY(d.add("layer_export", layer_export));
  // A separate set of rows for the one handler built with the cloud's dependencies; d can only
  // supply LayersCommands.
  QV_TRY(FamilyRows<LayerCloudCommands>(dispatcher, deps)
             .add("layer_cloud_request", layer_cloud_request));
  return {};
}

}  // namespace qv::commands
