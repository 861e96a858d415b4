// Finding a picture the library already holds at another size, by its perceptual hash.
#pragma once

#include <optional>
#include <string_view>

#include "core/assets/asset.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::assets {

// The best near-duplicate of `phash`: among assets whose stored hash is informative and at most
// DEDUP_HAMMING_MAX bits away, the largest by width x height (missing sides count 0, the product
// saturates), the first found on a tie. Nothing for a hash that is not informative (the database
// is not touched) or when no asset is near. Holds the database lock for the scan, which reads
// only the hash index and fetches whole rows for near candidates. Errors are Db.
Result<std::optional<Asset>> find_similar_asset(db::Database& db, std::string_view phash);

}  // namespace qv::core::assets
