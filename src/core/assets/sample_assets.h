// The hook through which ingest hands every asset it returns to the built-in sample pictures:
// a file named like one of them gets that sample's name, source and records.
#pragma once

#include <filesystem>

#include "core/assets/asset.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::assets {

// Gives `asset` (changed in place, and its row) the values of the built-in sample whose file
// stem equals the stem of `ingested_path`, and returns whether it did. The sample table arrives
// with the onboarding pack; until then no file is a sample and nothing changes. Takes the
// database lock itself; a database failure is the Db error.
Result<bool> reset_sample_asset(db::Database& db, const std::filesystem::path& ingested_path,
                                Asset& asset);

}  // namespace qv::core::assets
