// A real library for deletion tests: a scratch root with images/thumbnails folders, a migrated
// library.db, and helpers that insert projects and assets whose files exist on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/scratch_dir.h"
#include "core/library/library_paths.h"
#include "db/database.h"

namespace qv::test {

class TestLibrary {
 public:
  // A new library in its own scratch folder.
  TestLibrary();
  // Opens the library that already lives at `root` (a second process of a crash test).
  explicit TestLibrary(const std::filesystem::path& root);

  const core::library::LibraryPaths& paths() const { return paths_; }
  core::library::LibraryPaths& paths() { return paths_; }
  db::Database& db() { return *db_; }
  db::SharedDatabase shared_db() { return db_; }
  const std::filesystem::path& root() const { return paths_.root; }

  void exec(const std::string& sql);
  std::int64_t count(const std::string& sql);

  void add_project(const std::string& id, const std::string& kind = "user",
                   std::int64_t created_at = 1000);
  // An asset whose stored file and thumbnail are written under images/ and thumbnails/.
  // Returns the stored file's path.
  std::filesystem::path add_asset(const std::string& id,
                                  std::optional<std::string> origin_path = std::nullopt);
  // An asset whose stored file is `file` (written when missing), no thumbnail.
  void add_asset_at(const std::string& id, const std::filesystem::path& file);
  void add_member(const std::string& project, const std::string& asset);

  std::filesystem::path store_path(const std::string& id) const;
  std::filesystem::path thumb_path(const std::string& id) const;

 private:
  void open();
  std::optional<ScratchDir> scratch_;
  core::library::LibraryPaths paths_;
  db::SharedDatabase db_;
};

bool path_present(const std::filesystem::path& p);
// Every name in the folder (not recursive); empty when it is missing.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace qv::test
