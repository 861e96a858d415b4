// A real library for a test: a migrated library.db and the images/thumbnails folders under a
// root in the test's own scratch folder, and helpers that seed rows as the stores write them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/db_queries.h"
#include "common/scratch_dir.h"
#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "db/database.h"

namespace qv::test {

// A project row as the projects store writes it: created, updated and last opened at
// `created_at`, titled by hand.
struct ProjectSeed {
  std::string id;
  std::string name;  // empty: the id
  std::string kind = "user";
  std::int64_t created_at = 100;
  std::optional<std::int64_t> archived_at = std::nullopt;
  bool with_canvas = true;  // an empty canvas row beside it
};

// An asset row only; no file is written.
struct AssetRow {
  std::string id;
  std::string name;        // empty: the id
  std::string store_path;  // empty: "/lib/images/<id>.png"
  std::optional<std::string> thumb_path = std::nullopt;
  std::optional<std::string> origin_path = std::nullopt;
  std::optional<std::int64_t> width = 640;
  std::optional<std::int64_t> height = 480;
  std::int64_t created_at = 100;
  int library_hidden = 0;
};

class TestLibrary {
 public:
  // A new library at "lib" in its own scratch folder, opened in `env` (the real file environment
  // and clock unless given).
  TestLibrary();
  explicit TestLibrary(db::LibraryEnv env);
  // Opens the library that already lives at `root` (a second process of a crash test).
  explicit TestLibrary(const std::filesystem::path& root);

  // The scratch folder around the root, for files outside the library (new libraries only).
  const ScratchDir& dir() const { return *scratch_; }
  const core::assets::LibraryPaths& paths() const { return paths_; }
  core::assets::LibraryPaths& paths() { return paths_; }
  const std::filesystem::path& root() const { return paths_.root; }
  db::Database& db() { return *db_; }
  // The handle itself: reset it to close the database while another process works on it.
  db::SharedDatabase& shared() { return db_; }

  void exec(const std::string& sql) { test::exec(*db_, sql); }
  std::string exec_error(const std::string& sql) { return test::exec_error(*db_, sql); }
  std::int64_t count(const std::string& sql) { return test::count(*db_, sql); }
  std::string text(const std::string& sql) { return test::text(*db_, sql); }

  void add_project(const ProjectSeed& seed);
  // A string literal is an id (a std::string overload would make `{.id = ...}` ambiguous).
  void add_project(const char* id) { add_project(ProjectSeed{.id = id}); }
  void add_thread(const std::string& project_id, const std::string& id);
  void add_asset_row(const AssetRow& row);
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
  void open(const std::filesystem::path& root, db::LibraryEnv env);
  std::optional<ScratchDir> scratch_;
  core::assets::LibraryPaths paths_;
  db::SharedDatabase db_;
};

// An imported picture's record (64 x 48 PNG, 1234 bytes) with the given id and name, for the
// stores' own insert.
core::assets::Asset sample_asset(const std::string& id, const std::string& name = "picture");

}  // namespace qv::test
