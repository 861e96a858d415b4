// The schema of `library.db`: an ordered list of 44 migrations, applied in one transaction and
// counted in `PRAGMA user_version`, with the code hooks of migrations 11 and 20. What the program
// adds to a library for speed is not a migration: it is created at every open
// (query_support.h), so the version number stays the one other programs know.
#pragma once

#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::db {

inline constexpr int kSchemaVersion = 44;

// Earlier builds of this program kept their read indexes, triggers and tables as migrations 45 to
// 47. A file they left at one of those versions (recognised by the objects they created) is set
// back to `kSchemaVersion`; its objects stay and are the ones created at open.
inline constexpr int kLastOwnSpeedVersion = 47;

// A hook runs after its migration's batch, inside the migration transaction. Its failure is the
// engine's error (kind Db).
using MigrationHook = Result<void> (*)(Tx& tx);

struct Migration {
  int version = 0;  // leaves PRAGMA user_version at this number
  std::string sql;  // run statement by statement, in order
  MigrationHook hook = nullptr;
  const char* hook_name = nullptr;
};

// The 44 migrations, in the order of application.
std::vector<Migration> build_migrations();

// Brings the database to version 44 (see the .cpp for the rules). Holds the lock throughout.
// A file at 45 to 47 written by an earlier build of this program only has its version set back
// to 44. Errors: Db when the version or the marker tables cannot be read; Other with the Chinese
// text for an unreleased development schema (v21 to v23); Migration when the database is ahead
// of the list or anything inside the migration transaction fails (then nothing is changed).
Result<void> migrate_database(Database& db);

// As `migrate_database`, but stops at `target` (1 to 44). Builds databases of older schemas for
// tools and upgrade tests.
Result<void> migrate_database_to(Database& db, int target);

// The form of canvas_edges_validate_insert created at open (no final semicolon): the verdicts
// and texts of migration 25's form, with the thread rule looking the two cards up by id instead
// of walking every card of the project.
std::string canvas_edge_trigger_by_card_ids();

// Hook of migration 11: collects near-duplicate pictures into the collection "merged_duplicates".
Result<void> merge_near_duplicates(Tx& tx);
// Hook of migration 20: counts how many generation requests named each stored file as a reference.
Result<void> backfill_reference_counts(Tx& tx);

}  // namespace qv::db
