// The catalog browser's blocking bodies: counts around the grid, pages of assets, ranges of ids,
// and the batched filling of missing colour buckets. All read through `build_catalog_where`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/assets/asset.h"
#include "core/catalog_browser/catalog_filter.h"
#include "core/organisation/catalog_forms.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::catalog_browser {

inline constexpr std::int64_t kPageLimit = 240;
inline constexpr std::int64_t kIdsLimit = 2000;
inline constexpr std::size_t kColorBatch = 60;

struct CatalogOverview {
  organisation::MaterialCatalog catalog;  // "tag_asset_ids" always empty here
  std::int64_t total = 0;
  std::int64_t untagged = 0;  // 0 unless the media is "images"

  static constexpr auto json_record =
      json::record({.name = "CatalogOverview", .array_form = false},
                   json::field("catalog", &CatalogOverview::catalog),
                   json::field("total", &CatalogOverview::total),
                   json::field("untagged", &CatalogOverview::untagged));
};

struct CatalogColorBatch {
  std::optional<std::string> after;  // last id of the batch; none when it was empty
  bool more = false;                 // the batch was full
  std::uint64_t failed = 0;
  std::uint64_t updated = 0;

  static constexpr auto json_record =
      json::record({.name = "CatalogColorBatch", .array_form = false},
                   json::field("after", &CatalogColorBatch::after),
                   json::field("more", &CatalogColorBatch::more),
                   json::field("failed", &CatalogColorBatch::failed),
                   json::field("updated", &CatalogColorBatch::updated));
};

// The collections (their own hold of the lock), then every count, the tags and the context
// project's prompts under one hold.
Result<CatalogOverview> count_catalog(db::Database& db, const CatalogFilter& filter,
                                      const std::optional<std::string>& context_project);

// Newest first, equal times by id. The limit is clamped to 1..240 (ids: 1..2000), a negative
// offset counts as 0.
Result<std::vector<assets::Asset>> page_catalog_assets(db::Database& db,
                                                       const CatalogFilter& filter,
                                                       std::int64_t offset, std::int64_t limit);
Result<std::vector<std::string>> page_catalog_ids(db::Database& db, const CatalogFilter& filter,
                                                  std::int64_t offset, std::int64_t limit);

// The next at most 60 assets of the view (colour ignored) after `after` by id that have no
// bucket rows and are not stored as "[]": stored colours are reused, else computed from the
// thumbnail without holding the lock. Each asset is stored in its own transaction, and only
// while its thumbnail path is still the one read. The caller keeps one call running at a time.
Result<CatalogColorBatch> prepare_catalog_colors(db::Database& db, const CatalogFilter& filter,
                                                 const std::optional<std::string>& after);

}  // namespace qv::core::catalog_browser
