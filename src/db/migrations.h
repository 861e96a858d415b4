// The schema of `library.db`: an ordered list of 46 migrations, applied in one transaction and
// counted in `PRAGMA user_version`, with the code hooks of migrations 11 and 20.
#pragma once

#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::db {

inline constexpr int kSchemaVersion = 47;

// A hook runs after its migration's batch, inside the migration transaction. Its failure is the
// engine's error (kind Db).
using MigrationHook = Result<void> (*)(Tx& tx);

struct Migration {
  int version = 0;  // leaves PRAGMA user_version at this number
  std::string sql;  // run statement by statement, in order
  MigrationHook hook = nullptr;
  const char* hook_name = nullptr;
};

// The 46 migrations, in the order of application.
std::vector<Migration> build_migrations();

// Brings the database to version 46 (see the .cpp for the rules). Holds the lock throughout.
// Errors: Db when the version or the marker tables cannot be read; Other with the Chinese text
// for an unreleased development schema (v21 to v23); Migration when the database is ahead of the
// list or anything inside the migration transaction fails (then nothing is changed).
Result<void> migrate_database(Database& db);

// As `migrate_database`, but stops at `target` (1 to 46). Builds databases of older schemas for
// tools and upgrade tests.
Result<void> migrate_database_to(Database& db, int target);

// The CREATE statements (no final semicolons) of the triggers that migration 45 adds to keep
// every colour row owned by an asset: inserts and owner changes that would leave a row without
// its asset fail with the foreign key's text even where foreign keys are off, a deleted asset
// takes its rows along, and an asset holding rows keeps its id.
std::vector<std::string> colour_owner_triggers();

// Hook of migration 11: collects near-duplicate pictures into the collection "merged_duplicates".
Result<void> merge_near_duplicates(Tx& tx);
// Hook of migration 20: counts how many generation requests named each stored file as a reference.
Result<void> backfill_reference_counts(Tx& tx);

}  // namespace qv::db
