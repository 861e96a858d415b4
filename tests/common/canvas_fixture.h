// A migrated library database in a private folder, with small helpers to seed projects, assets,
// threads and nodes the way the stores would have written them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/scratch_dir.h"
#include "db/database.h"

namespace qv::test {

class CanvasDb {
 public:
  CanvasDb();
  db::Database& db() { return *db_; }
  std::shared_ptr<db::Database> shared() { return db_; }
  const ScratchDir& dir() const { return dir_; }

  // Runs a batch; fails the test on error.
  void exec(const std::string& sql);
  // The display text of a failed batch, "" when it succeeds.
  std::string exec_error(const std::string& sql);
  std::int64_t count(const std::string& sql);
  std::string text(const std::string& sql);

  // A project row (and its canvas row unless `with_canvas` is false).
  void add_project(const std::string& id, bool with_canvas = true);
  // An asset row; library_hidden as given.
  void add_asset(const std::string& id, const std::string& store_path = "",
                 std::optional<std::int64_t> width = 640, std::optional<std::int64_t> height = 480,
                 int library_hidden = 0);
  void add_thread(const std::string& project_id, const std::string& id);

 private:
  ScratchDir dir_;
  std::shared_ptr<db::Database> db_;
};

}  // namespace qv::test
