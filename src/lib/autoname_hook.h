// The hook through which every import hands a new (or re-used) asset to automatic naming. It
// takes the application handle, so it sits with the plumbing above the stores.
#pragma once

#include "core/library/asset.h"
#include "db/database.h"
#include "lib/app_handle.h"

namespace qv::lib {

// Starts the background naming of `asset` and returns at once; never fails its caller. The
// naming worker arrives with automatic naming; until then nothing is started.
void schedule_auto_name(AppHandle& app, db::Database& db, const core::library::Asset& asset);

// Starts the background naming of a newly generated picture from the prompt of its newest
// generation record and returns at once; never fails its caller. Filled with automatic naming;
// until then nothing is started.
void schedule_auto_name_only(AppHandle& app, db::Database& db, std::string_view asset_id);

// Starts the background naming of a generated asset from its texts (caption, prompt) and
// returns at once; never fails its caller. Filled with automatic naming; until then nothing is
// started.
void schedule_auto_name_from_text(AppHandle& app, db::Database& db, std::string_view asset_id);

}  // namespace qv::lib
