// Blocking jobs behind the library commands that have no other home in the core: the captioned
// listings, analysis deletion, the generation-session collapse of a page and the colour buckets.
// Each locks the database by itself; callers must not hold the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/asset.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::library {

// Keeps, of the assets sharing one non-null generation session, only the first met; assets
// without a session all stay. Works on this one list only.
std::vector<Asset> collapse_generation_sessions(std::vector<Asset> assets);
std::vector<AssetWithCaption> collapse_generation_sessions(std::vector<AssetWithCaption> items);

// Every asset with a caption or an annotation (hidden ones too), newest first, optionally only
// one project's, each with its newest caption and its newest annotation as a "标注" section.
Result<std::vector<AssetWithCaption>> list_assets_with_captions(
    db::Database& db, const std::optional<std::string>& project_id);

// The ids of assets with at least one caption (hidden ones too), optionally of one project.
Result<std::vector<std::string>> captioned_asset_ids(db::Database& db,
                                                     const std::optional<std::string>& project_id);

Result<void> delete_analysis_blocking(db::Database& db, std::string_view analysis_id);

Result<std::optional<AssetWithCaption>> get_prompted_asset_blocking(db::Database& db,
                                                                    std::string_view asset_id);

struct BucketCount {
  std::string key;
  std::int64_t count = 0;
  std::string hex;
  friend bool operator==(const BucketCount&, const BucketCount&) = default;
  static constexpr auto json_record = json::record(
      {.name = "BucketCount"}, json::field("key", &BucketCount::key),
      json::field("count", &BucketCount::count), json::field("hex", &BucketCount::hex));
};
// Visible assets per colour bucket, most populous first, at most twelve; with a project only
// its members count.
Result<std::vector<BucketCount>> color_bucket_counts(db::Database& db,
                                                     const std::optional<std::string>& project_id);

struct ColorRebuildProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;
  bool ended = false;
};
// Rebuilds every asset's buckets from its stored colours, reporting before the first asset,
// after each one and once more at the end (`ended`). A failing read of the list is logged and
// still reported as ended with nothing done, so a waiting progress bar closes.
void recompute_asset_colors(db::Database& db,
                            const std::function<void(const ColorRebuildProgress&)>& report);

}  // namespace qv::core::library
