// The one-line state of the library database shown by the `db_health` command.
#pragma once

#include <string>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::db {

// "tables=<n> | fts5=<true|false> | queued_tasks=<n>". Takes the lock three times, once per
// question. Fails only on the table count or the FTS5 test; a failing queue count reads 0.
Result<std::string> db_health_line(Database& db);

}  // namespace qv::db
