// The hook through which every import hands a new (or re-used) asset to automatic naming. It
// takes the application handle, so it sits with the plumbing above the stores: it gives naming
// the settings, the events and the understanding providers of the running application.
#pragma once

#include "core/assets/asset.h"
#include "db/database.h"
#include "lib/app_handle.h"

namespace qv::lib {

// Each call starts one background run and returns at once; none fails its caller. The runs of an
// application share its three naming permits. `db` must be the application's registered
// database: the runs outlive the call and hold that shared handle (another one is not named).

// Names a new picture from what the model sees in it, when the user switched that on.
void schedule_auto_name(AppHandle& app, db::Database& db, const core::assets::Asset& asset);

// Names a newly generated picture from the prompt of its newest generation record.
void schedule_auto_name_only(AppHandle& app, db::Database& db, std::string_view asset_id);

// Names a generated asset from its newest caption.
void schedule_auto_name_from_text(AppHandle& app, db::Database& db, std::string_view asset_id);

}  // namespace qv::lib
