// Shared set-up of the library tests: a migrated database in the test's own folder and a quick
// way to put asset rows into it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/scratch_dir.h"
#include "core/library/asset.h"
#include "db/database.h"

namespace qv::core::library::testing {

class LibraryDb {
 public:
  LibraryDb();
  db::Database& db() { return *db_; }
  db::SharedDatabase shared() { return db_; }
  const qv::test::ScratchDir& dir() const { return dir_; }
  // Runs a batch; fails the test on error.
  void exec(const std::string& sql);
  std::int64_t count(const std::string& sql);

 private:
  qv::test::ScratchDir dir_;
  db::SharedDatabase db_;
};

// A record with the given id and name and everything else typical of an imported picture.
Asset make_asset(const std::string& id, const std::string& name);

}  // namespace qv::core::library::testing
