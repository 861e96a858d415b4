// Where layer workspaces are kept: one compact JSON file per save in `layers` under the library
// root, named by a new ULID and ".json", and one `analyses` row of kind "layer_workspace" per
// asset whose payload is that bare file name. A save writes its file first, then swaps the row,
// then removes the files the old rows named, so the row always names a complete file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::layers {

// 256 MiB of serialised JSON, on save and on load; exactly that passes.
inline constexpr std::size_t kMaxWorkspaceBytes = 268'435'456;

// `layers` under the library root.
std::filesystem::path layers_dir(const std::filesystem::path& library_root);

// The only payloads ever opened or deleted: 26 Crockford base-32 digits (either case) and
// ".json", 31 bytes in all.
bool is_stored_workspace_name(std::string_view payload);

// Saves `workspace` for the asset (validated first; Other "原素材已不存在" for an unknown
// asset). The old files are deleted after the commit, errors ignored.
Result<void> store_layer_workspace(const std::filesystem::path& library_root, db::Database& db,
                                   std::string_view asset_id, const nlohmann::json& workspace);

// In one transaction: the payloads of the asset's "layer_workspace" rows, which are deleted,
// and one new row naming `file_name`. Returns the old payloads.
Result<std::vector<std::string>> replace_layer_workspace_row(db::Database& db,
                                                             std::string_view asset_id,
                                                             std::string_view file_name);

// The asset's newest stored workspace (checked), or nothing when it has none. A stored JSON
// null comes back as a null value.
Result<std::optional<nlohmann::json>> load_layer_workspace(
    const std::filesystem::path& library_root, db::Database& db, std::string_view asset_id);

// The assets that have a workspace row, each once, in the database's order.
Result<std::vector<std::string>> list_layer_workspace_asset_ids(db::Database& db);

}  // namespace qv::core::layers
