// Library lookups of the replication command: the project check and the page of library videos
// that can become a reference.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_error.h"

namespace qv::db {
class Database;
}

namespace qv::core::replication {

Result<bool> replication_project_exists(db::Database& db, std::string_view project_id);

// The "sources" action: up to 40 visible library videos whose name matches "%query%", newest
// first, from `offset` (a non-negative whole JSON number capped at 1000000, else 0); the asset
// records in their JSON form.
Result<nlohmann::json> list_replication_sources(db::Database& db, const nlohmann::json& data);

}  // namespace qv::core::replication
