// A project's canvas row and its opening stamp: the draft the page keeps beside the canvas and
// the last-opened time of the project.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::canvas {

// The draft must parse as a JSON object whose `schema_version` is the integer 1. A text that
// does not parse is "json: <parser message>"; anything else is the canvas error
// "draft_json must use schema_version 1". No database.
Result<void> check_draft_schema(std::string_view draft_json);

// Replaces the draft text of the project's canvas row as given (one statement, no transaction,
// the project row untouched). False when the project has no canvas row. Checks the draft first.
Result<bool> update_canvas_draft(db::Database& db, std::string_view project_id,
                                 std::string_view draft_json, std::int64_t now);

// Stamps the project as opened now; its updated_at is only filled in when it has none. False
// when no project has the id. Takes the lock itself (deferred transaction).
Result<bool> mark_project_opened(db::Database& db, std::string_view project_id, std::int64_t now);

}  // namespace qv::core::canvas
