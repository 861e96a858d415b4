// Helpers shared by the database tests: private temporary folders, databases at a chosen schema
// version, and the real sqlite3 program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"

namespace qv::db::testing {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Opens the file and applies migrations 1..version (44: the full schema). Fails the test on error.
Database open_at_version(const std::filesystem::path& file, int version);

// Runs a batch on a locked connection; fails the test (with the engine's text) on error.
void exec(Database& db, const std::string& sql);
std::int64_t count(Database& db, const std::string& sql);
std::string text(Database& db, const std::string& sql);

// The display text of a failed batch ("" when it succeeded).
std::string exec_error(Database& db, const std::string& sql);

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
