// Helpers shared by the database tests: databases at a chosen schema version and the real
// sqlite3 program. Folders and short queries come from the test kit (common/).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/db_queries.h"
#include "common/scratch_dir.h"
#include "db/database.h"

namespace qv::db::testing {

// Opens the file and applies migrations 1..version (kSchemaVersion: the full schema). Fails the
// test on error.
Database open_at_version(const std::filesystem::path& file, int version);

struct ProgramResult {
  int exit_code = -1;
  std::string out;
};
// Runs a program with an argument vector (no shell) and captures its standard output.
ProgramResult run_program(const std::vector<std::string>& argv);

// The facts the sqlite3 shell reports about a closed database file.
struct ShellReport {
  std::string user_version, journal_mode, integrity, foreign_keys;
};
ShellReport sqlite_shell_report(const std::filesystem::path& file);

}  // namespace qv::db::testing
