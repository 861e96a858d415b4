// A library database file for the back-fill tests: migrated to a chosen schema version inside
// a rehearsal folder of the test's own scratch folder, rows seeded as the stores write them,
// and the built `marlinfold` run as a child with its two streams kept apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "db/database.h"
#include "db/migrations.h"

namespace qv::test {

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the built tool with `args` (paths as raw bytes) and waits for it.
ToolRun run_marlinfold(const std::vector<std::string>& args);

// True when the program is on PATH; the checks with sqlite3 and sqldiff need them.
bool have_sqlite_tools();
// Runs `sqlite3`/`sqldiff` with `args` and returns its standard output; fails the test on a
// non-zero exit.
std::string run_program_output(const std::string& program, const std::vector<std::string>& args);

// "PRAGMA user_version" of the file, read through a read-only connection.
std::int64_t user_version_of(const std::filesystem::path& path);

class LibraryFile {
 public:
  // A library at `version` (1 to the current schema) as dir / folder / "library.db".
  explicit LibraryFile(int version = qv::db::kSchemaVersion,
                       const std::string& folder = "marlinfold-copy-test");
  const ScratchDir& dir() const { return dir_; }
  const std::filesystem::path& path() const { return path_; }
  db::Database& db() { return *db_; }
  // Closes the connection (the tool then has the file to itself) / opens it again.
  void close() { db_.reset(); }
  void reopen();

  void exec(const std::string& sql);
  std::int64_t count(const std::string& sql);
  std::string text(const std::string& sql);

  void project(const std::string& id, const std::string& name = "");
  void asset(const std::string& id, const std::string& store_path = "",
             std::int64_t created_at = 100);
  // A `generation_meta` analysis of `asset_id` (the asset row is made when missing).
  void meta(const std::string& analysis_id, const std::string& asset_id, const std::string& payload,
            std::optional<std::int64_t> created_at = 100);
  void job(const std::string& id, const std::string& payload, std::int64_t created_at = 100);
  void agent_run(const std::string& run_id, const std::string& prompt,
                 const std::string& reference_ids = "[]",
                 std::optional<std::string> project_id = std::nullopt,
                 std::optional<std::string> final_asset_id = std::nullopt,
                 const std::string& snapshot = "{}", std::int64_t created_at = 100);

 private:
  ScratchDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<db::Database> db_;
};

}  // namespace qv::test
