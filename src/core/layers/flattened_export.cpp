/*
 * Turns a flattened picture and its layer document into a library asset. export_flattened_layers
 * checks the request, decodes the picture, passes it to the ingest through a temporary file, then
 * names the asset, stores the document with it and links the project. In workflow mode a key made
 * from the source asset and the document is looked up first, and a match ends the call early with
 * the earlier asset. The key is recorded only after the document is stored, so a lookup finds no
 * half-made product.
 */
#include "core/layers/flattened_export.h"

#include "core/assets/ingest.h"
#include "core/layers/canonical_json.h"
#include "core/layers/document.h"
#include "core/layers/storage.h"
#include "core/projects/projects.h"
#include "core/records/analyses.h"
#include "support/files.h"
#include "support/ids.h"

namespace qv::core::layers {
namespace {

// The name's stem: "分层编辑", or in workflow mode the first visible layer's name.
std::string name_stem(const FlattenedExport& request) {
  // Layers are tried in array order. The first one whose `visible` is true decides: if it has no
  // string name the search stops there and the generic stem is used, even when a later visible
  // layer has a name.
  if (!request.workflow) return "分层编辑";
  if (request.document.is_object()) {
    auto layers = request.document.find("layers");
    if (layers != request.document.end() && layers->is_array()) {
      for (const auto& layer : *layers) {
        auto visible = layer.find("visible");
        if (visible == layer.end() || *visible != true) continue;
        auto name = layer.find("name");
        if (name != layer.end() && name->is_string()) return name->get<std::string>();
        break;
      }
    }
  }
  return "分层产物";
}

}  // namespace

Result<std::optional<assets::Asset>> find_workflow_layer_product(db::Database& db,
                                                                 std::string_view source_key) {
  std::optional<std::string> asset_id;
  {
    // The inner block gives the connection lock back before get_asset is called on the same
    // database.
    auto conn = db.lock();
    asset_id = QV_TRY(conn.query_optional(
        "SELECT asset_id FROM analyses WHERE kind='workflow_layer_product' AND payload=?1 "
        "ORDER BY created_at DESC LIMIT 1",
        [](const db::Statement& s) { return s.get_text(0); }, source_key));
  }
  if (!asset_id) return std::nullopt;
  return assets::get_asset(db, *asset_id);
}

Result<assets::Asset> export_flattened_layers(const assets::LibraryPaths& paths,
                                              file_workspace::FileWorkspaceState* data_folder,
                                              db::Database& db, std::mutex& workflow_lock,
                                              const FlattenedExport& request) {
  std::unique_lock<std::mutex> workflow_guard;
  // Stays an empty guard outside workflow mode, so ordinary exports do not wait for one another.
  if (request.workflow) workflow_guard = std::unique_lock(workflow_lock);

  auto source = QV_TRY(assets::get_asset(db, request.asset_id));
  if (!source) return fail(AppError::other("原素材已不存在"));
  if (request.project_id) {
    auto project = QV_TRY(projects::get_project_summary(db, *request.project_id));
    if (!project) return fail(AppError::other("目标项目已不存在"));
  }
  // The workspace shape that is checked here and stored unchanged further down. Checking it now
  // refuses a bad document before any file or row exists.
  const nlohmann::json record = {{"document", request.document}, {"pending", nullptr}};
  QV_TRY(validate_layer_workspace(record));

  std::string source_key;
  if (request.workflow) {
    source_key = workflow_source_key(request.asset_id, request.document);
    if (!request.project_id) return fail(AppError::other("工作流产物必须归属画板"));
    auto earlier = QV_TRY(find_workflow_layer_product(db, source_key));
    if (earlier) {
      // The earlier product may belong to another project, so it is linked to the one asked for
      // now. The picture in the request is not even decoded on this path.
      QV_TRY(projects::link_assets_to_project(db, *request.project_id, {earlier->id}));
      return std::move(*earlier);
    }
  }

  auto bytes = QV_TRY(decode_image_data_url(request.data_url));
  const std::string name = source->name + "-" + name_stem(request);

  auto& env = db.file_env();
  const auto dir = layers_dir(paths.root);
  QV_TRY(files::create_folders(env, dir));
  // Always ".png", whatever the picture is: the ingest tells the format by its bytes.
  const auto temp = dir / (ids::new_ulid(db.clock()) + ".png");
  {
    // The block ends the descriptor's life before the ingest opens the file by its path.
    auto fd = files::create_exclusive(env, temp, 0644);
    if (!fd) return fail(std::move(fd).error());
    auto written = files::write_all(
        env, fd->get(),
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!written) {
      fd->reset();
      env.unlink(temp.c_str());
      return fail(std::move(written).error());
    }
  }
  // From here the temporary file exists, so each way out up to the end of the ingest has to unlink
  // it.
  auto target = projects::resolve_target_project(paths, data_folder, db, request.project_id);
  if (!target) {
    env.unlink(temp.c_str());
    return fail(std::move(target).error());
  }
  auto asset = assets::ingest_generated_file(*target, data_folder, db, temp, std::nullopt,
                                             "layer-edit", request.workflow);
  // Runs before the result is looked at, so that success and failure both clear the temporary.
  env.unlink(temp.c_str());
  if (!asset) return fail(std::move(asset).error());

  {
    auto conn = db.lock();
    QV_TRY(conn.execute("UPDATE assets SET name=?1,origin_path=NULL WHERE id=?2", name, asset->id));
  }
  // Repeats the UPDATE on the value in memory, so that the caller gets what the row now holds.
  asset->name = name;
  asset->origin_path.reset();
  QV_TRY(store_layer_workspace(paths.root, db, asset->id, record));
  if (request.workflow) {
    records::AnalysisRecord product;
    product.id = ids::new_ulid(db.clock());
    product.asset_id = asset->id;
    product.kind = "workflow_layer_product";
    product.payload = source_key;
    // The payload is the source key, which find_workflow_layer_product matches on the next export
    // of the same document.
    QV_TRY(records::insert_analysis(db, product));
  }
  if (request.project_id) {
    QV_TRY(projects::link_assets_to_project(db, *request.project_id, {asset->id}));
  }
  return std::move(*asset);
}

}  // namespace qv::core::layers
