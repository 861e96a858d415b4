// Counting how often stored files serve as reference images of generation jobs.
#pragma once

#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::assets {

// Adds one to `reference_count` of the asset stored at each distinct non-blank path, in byte
// order of the paths, under one hold of the lock and without a transaction: the first failing
// update is returned and the counts made before it stay.
Result<void> bump_reference_counts(db::Database& db, const std::vector<std::string>& paths);

}  // namespace qv::core::assets
