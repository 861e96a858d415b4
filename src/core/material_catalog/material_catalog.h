// The material catalog: every tag with its image counts, the collections, a project's prompts and
// each tag's image ids; and the assets of one tag or of one collection subtree. Read only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/assets/asset.h"
#include "core/organisation/catalog_forms.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::material_catalog {

// The collections under their own hold of the lock, then tags, tag map and prompts under one.
Result<organisation::MaterialCatalog> list_catalog_tags(
    db::Database& db, const std::optional<std::string>& project_id);

// `kind` "tags" (a tag's visible images; without id every visible image and video) or
// "collections" (the assets of a collection and every collection below it; without id of every
// collection). Newest first. Any other kind: Other "未知素材视图".
Result<std::vector<assets::Asset>> list_catalog_assets(
    db::Database& db, std::string_view kind, const std::optional<std::string>& id,
    const std::optional<std::string>& project_id);

}  // namespace qv::core::material_catalog
