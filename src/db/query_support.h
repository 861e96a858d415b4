// What the program adds to every library it opens, next to what the migrations define: indexes,
// write-time rules and helper tables that the library's reads and writes lean on. This is the
// one place for such additions; the schema version stays as the migrations leave it, so other
// versions of the program read and write the file as before, and the stored triggers keep the
// helper tables current for them as well.
//
// Speed support (`install_speed_support`): the read indexes; the colour rules, which keep every
// colour row owned by an asset even for a writer that leaves foreign keys off, so the palette
// need not check it per call; the edge trigger in the form that looks its two cards up by id; and
// `generation_record_sessions` (generation record id -> the session id as the history reads it),
// through which a session's history finds its records instead of parsing every record. An index
// on that expression would be refused by connections that do not trust the schema's functions.
//
#pragma once

#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::db {

// The CREATE statements of the extra indexes, the table and its triggers (no final semicolons),
// in the text the engine keeps.
std::vector<std::string> query_support_statements();

// The CREATE statements (no final semicolons) of the colour rules: inserts and owner changes
// that would leave a colour row without its asset fail with the foreign key's text even where
// foreign keys are off, a deleted asset takes its rows along, and an asset holding rows keeps its
// id.
std::vector<std::string> colour_owner_triggers();

// Creates the speed support's indexes and tables that are missing (IF NOT EXISTS). A set of
// rules (triggers) that is missing or differs from the text here is replaced; before that, what
// the rules keep is brought in line: colour rows of no asset are dropped (no read ever showed
// them) and `generation_record_sessions` is filled anew from the generation records. Does
// nothing on a database below the current schema version. Takes the lock itself; one
// transaction, so a failure leaves the file as it was.
Result<void> install_speed_support(Database& db);

// Whether every asset with an id has its row of search text: the table's triggers are in place
// as written here and it holds as many rows as there are such assets. The triggers give each
// asset exactly one row, so only rows removed by hand can make the counts differ. Reads only;
// the caller holds the lock (and a transaction, when the answer must hold for a later read). The
// answer is kept with the connection until the file changes.
Result<bool> search_text_covers_every_asset(DbConn& conn);

// The speed support as above, then the search text: creates what is missing (IF NOT EXISTS).
// When the table or any of its triggers is missing or
// differs from `query_support_statements`, it replaces the triggers and rebuilds the table's rows
// from the library. Does nothing on a database below the current schema version. Takes the lock
// itself; one transaction, so a failure leaves the file as it was.
Result<void> install_query_support(Database& db);

}  // namespace qv::db
