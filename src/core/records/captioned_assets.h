// The captioned assets: the listing of assets with captions or annotations, the ids of captioned
// assets, and one asset with its newest caption. Each locks the database by itself; callers
// must not hold the lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/asset.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::records {

// Every asset with a caption or an annotation (hidden ones too), newest first, optionally only
// one project's, each with its newest caption and its newest annotation as a "标注" section.
Result<std::vector<assets::AssetWithCaption>> list_assets_with_captions(
    db::Database& db, const std::optional<std::string>& project_id);

// The ids of assets with at least one caption (hidden ones too), optionally of one project.
Result<std::vector<std::string>> captioned_asset_ids(db::Database& db,
                                                     const std::optional<std::string>& project_id);

Result<std::optional<assets::AssetWithCaption>> get_prompted_asset_blocking(
    db::Database& db, std::string_view asset_id);

}  // namespace qv::core::records
