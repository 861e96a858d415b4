// The material catalog: every tag with its image counts, the collections and a project's prompts;
// and the assets of one tag or of one collection subtree. Read only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/assets/asset.h"
#include "core/organisation/catalog_forms.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::material_catalog {

// The collections under their own hold of the lock, then tags and prompts under one.
// "tag_asset_ids" stays empty: the panel shows a tag's pictures only once it is opened, and asks
// for them with `list_catalog_assets` (a quarter of a million ids at 100k pictures otherwise).
Result<organisation::MaterialCatalog> list_catalog_tags(
    db::Database& db, const std::optional<std::string>& project_id);

// `kind` "tags" (a tag's visible images; without id every visible image and video) or
// "collections" (the assets of a collection and every collection below it; without id of every
// collection). Newest first. Any other kind: Other "未知素材视图".
Result<std::vector<assets::Asset>> list_catalog_assets(
    db::Database& db, std::string_view kind, const std::optional<std::string>& id,
    const std::optional<std::string>& project_id);

// The same list as its JSON array text, written from the rows without making the records.
Result<std::string> catalog_assets_text(db::Database& db, std::string_view kind,
                                        const std::optional<std::string>& id,
                                        const std::optional<std::string>& project_id);

}  // namespace qv::core::material_catalog
