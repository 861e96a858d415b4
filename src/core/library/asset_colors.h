// The colour buckets of an asset (rows of `asset_colors`), derived from its stored colour list.
// The colour computations themselves live in media/colors.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::library {

// Replaces the asset's bucket rows with `buckets`, in one transaction under the database lock.
// A failure rolls back and is the Db error.
Result<void> replace_asset_colors(db::Database& db, std::string_view asset_id,
                                  const std::vector<std::string>& buckets);

// Stores the buckets of a new asset's colour list (its JSON text). No text, or a list without
// any colour, writes nothing and keeps older rows. Failures are logged ("link_colors <id>: ...")
// and never returned: an asset without buckets is still a good asset.
void link_asset_colors(db::Database& db, std::string_view asset_id,
                       const std::optional<std::string>& colors_json);

}  // namespace qv::core::library
