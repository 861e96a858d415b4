// Where an imported asset came from: its source label and source address.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/assets/asset.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::assets {

// Marks `asset`, just returned by an ingest of `path`, with `source` and `source_url`: one UPDATE
// under the database lock, which also clears origin_path when the asset is the one made from
// `path` (the caller's file is a temporary). `asset` is changed to match. Db errors.
Result<void> record_asset_source(db::Database& db, Asset& asset, const std::filesystem::path& path,
                                 std::string_view source_url, std::string_view source);

}  // namespace qv::core::assets
