// The project_assets table: which projects an asset belongs to. Every store that adds or drops a
// membership does it here, on its own connection and inside its own transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::assets {

// Adds the membership unless it exists, stamped `created_at`; the rows added (0 or 1).
Result<std::int64_t> add_project_member(db::DbConn& conn, std::string_view project_id,
                                        std::string_view asset_id, std::int64_t created_at);
// The same, stamped by the database's clock in whole seconds.
Result<std::int64_t> add_project_member_now(db::DbConn& conn, std::string_view project_id,
                                            std::string_view asset_id);
// As add_project_member, but nothing is added when no asset has that id.
Result<void> add_existing_project_member(db::DbConn& conn, std::string_view project_id,
                                         std::string_view asset_id, std::int64_t created_at);
// The same, stamped by the database's clock in whole seconds.
Result<void> add_existing_project_member_now(db::DbConn& conn, std::string_view project_id,
                                             std::string_view asset_id);

// Drops the membership; the rows removed (0 or 1).
Result<std::int64_t> remove_project_member(db::DbConn& conn, std::string_view project_id,
                                           std::string_view asset_id);

}  // namespace qv::core::assets
