// The colour buckets of assets (rows of `asset_colors`), derived from their stored colour
// lists: one asset's, the counts per bucket, and the rebuild of them all.
// The colour computations themselves live in media/colors.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::assets {

// Replaces the asset's bucket rows with `buckets`, in one transaction under the database lock.
// A failure rolls back and is the Db error.
Result<void> replace_asset_colors(db::Database& db, std::string_view asset_id,
                                  const std::vector<std::string>& buckets);

// Stores the buckets of a new asset's colour list (its JSON text). No text, or a list without
// any colour, writes nothing and keeps older rows. Failures are logged ("link_colors <id>: ...")
// and never returned: an asset without buckets is still a good asset.
void link_asset_colors(db::Database& db, std::string_view asset_id,
                       const std::optional<std::string>& colors_json);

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

}  // namespace qv::core::assets
