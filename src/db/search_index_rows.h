// Constant-cost upkeep of the search index `library_fts`.
//
// The index's triggers, as the migrations leave them, find an asset's row by `asset_id`, a
// column the index cannot look up: every asset or caption write scans the whole index, and a bulk
// import grows quadratically. The step here, run after the migrations at every open, adds the
// table `library_fts_rows` (index rowid -> asset id, looked up through its own index) and
// replaces the six triggers, under their own names, with ones that keep the map and find rows by
// rowid. The index's rows and text stay exactly what the original triggers produce; the schema
// version stays as the migrations leave it. A program that knows only the migrations runs the
// stored triggers as they are and so keeps the map current as well.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::db {

// The six CREATE TRIGGER statements (without the final semicolon), in the text the engine keeps.
std::vector<std::string> search_index_mapped_triggers();

// Installs the map and the triggers unless they are already in place; fills the map from the
// index's current rows. Does nothing on a database below the current schema version. Takes the
// lock itself; one transaction, so a failure leaves the original triggers in place.
Result<void> install_search_index_row_map(Database& db);

// The library database at `path` as the program uses it: opened, migrated to the current schema,
// with the row map and the query support (query_support.h) installed, in `env`. The presets are
// not seeded.
Result<SharedDatabase> open_library_database(const std::filesystem::path& path,
                                             LibraryEnv env = {});

}  // namespace qv::db
