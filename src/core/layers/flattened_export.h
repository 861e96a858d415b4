// The flattened picture of a layer document saved as a new library asset that keeps the
// document, linked to a project. In workflow mode the asset is hidden in the library, named
// after the visible layer, and a repeated export of the same document for the same source asset
// gives back the asset made the first time.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::layers {

struct FlattenedExport {
  std::string asset_id;  // the source asset
  nlohmann::json document;
  std::string data_url;  // the flattened picture
  std::optional<std::string> project_id;
  bool workflow = false;
};

// The asset of an earlier workflow export with this source key, when it still exists.
Result<std::optional<assets::Asset>> find_workflow_layer_product(db::Database& db,
                                                                 std::string_view source_key);

// Runs the export. `workflow_lock` is the process's one lock of workflow exports (held for the
// whole call in workflow mode so that the lookup and the product record of two calls cannot
// interleave). `data_folder` may be null (a bare library). The database lock is taken only
// inside the database steps.
Result<assets::Asset> export_flattened_layers(const assets::LibraryPaths& paths,
                                              file_workspace::FileWorkspaceState* data_folder,
                                              db::Database& db, std::mutex& workflow_lock,
                                              const FlattenedExport& request);

}  // namespace qv::core::layers
