// The folder store: plain folders, smart folders and collections, which are rows of the one
// `folders` table told apart by `kind`, and the assets filed into them. Each call locks the
// database by itself, so a caller must not hold the lock. New ids are ULIDs and new rows take
// the database's clock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/asset.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::organisation {

// Every folder of every kind (the root "全部" included), by name.
Result<std::vector<assets::LibraryFolder>> list_folders(db::Database& db);
// The collections the asset is a direct member of, by name; empty for an unknown asset.
Result<std::vector<assets::LibraryFolder>> list_asset_collections(db::Database& db,
                                                                  std::string_view asset_id);

// New folders; each returns the new id. Names need not be unique. An unknown parent fails with
// the database's foreign-key error.
Result<std::string> create_folder(db::Database& db, std::string_view name,
                                  const std::optional<std::string>& parent_id);
Result<std::string> create_smart_folder(db::Database& db, std::string_view name,
                                        std::string_view smart_query);
Result<std::string> create_collection(db::Database& db, std::string_view name);

// The root folder and unknown ids are left as they are, without failing. Deleting a folder
// removes its subtree and leaves its assets unfiled (the schema's cascades).
Result<void> rename_folder(db::Database& db, std::string_view id, std::string_view name);
Result<void> delete_folder(db::Database& db, std::string_view id);

// Files every listed asset into the folder, all or none; unknown assets are skipped.
Result<void> move_assets_to_folder(db::Database& db, const std::vector<std::string>& asset_ids,
                                   std::string_view folder_id);

// A direct membership; adding one that exists keeps it as it was. The schema refuses a target
// that is not a collection.
Result<void> add_asset_to_collection(db::Database& db, std::string_view asset_id,
                                     std::string_view collection_id);
Result<void> remove_asset_from_collection(db::Database& db, std::string_view asset_id,
                                          std::string_view collection_id);

}  // namespace qv::core::organisation
