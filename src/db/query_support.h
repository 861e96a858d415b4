// Indexes and one helper table that the library's reads lean on, added to the file at every open
// next to what the migrations define. The schema version stays as the migrations leave it: a
// program that knows only the migrations reads and writes the file as before, and the stored
// triggers keep the helper table current for it as well.
//
// The helper table `asset_search_text` holds, for every asset with an id, the text the free-text
// search looks through: name, source address, tag names, linked prompt bodies, caption section
// bodies, folder name and project names, each value on its own line (NUL bytes also become line
// breaks, as LIKE stops at them). Whenever one of those values matches a search word's LIKE
// pattern, so does the text; the opposite need not hold. `risky` marks assets with a caption
// payload that the search's JSON functions could read differently or reject (malformed JSON,
// sections holding plain strings or numbers): their text must not be used to rule them out.
// Triggers on the tables the values come from rewrite an asset's row in the same statement that
// changes one of its values; two more refuse a row for anything but an asset with an id.
#pragma once

#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::db {

// The CREATE statements of the extra indexes, the table and its triggers (no final semicolons),
// in the text the engine keeps.
std::vector<std::string> query_support_statements();

// Whether every asset with an id has its row of search text: the table's triggers are in place
// as written here and it holds as many rows as there are such assets. The triggers give each
// asset exactly one row, so only rows removed by hand can make the counts differ. Reads only;
// the caller holds the lock (and a transaction, when the answer must hold for a later read). The
// answer is kept with the connection until the file changes.
Result<bool> search_text_covers_every_asset(DbConn& conn);

// Creates what is missing (IF NOT EXISTS). When the table or any of its triggers is missing or
// differs from `query_support_statements`, it replaces the triggers and rebuilds the table's rows
// from the library. Does nothing on a database below the current schema version. Takes the lock
// itself; one transaction, so a failure leaves the file as it was.
Result<void> install_query_support(Database& db);

}  // namespace qv::db
