// A library's stores reach files and the time through the environment its database was opened
// in, and through nothing else.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/faulty_file_env.h"
#include "common/test_library.h"
#include "core/assets/project_membership.h"
#include "core/canvas/records.h"
#include "core/file_workspace/creative_records.h"
#include "core/organisation/folders.h"
#include "core/organisation/presets.h"
#include "core/organisation/prompts.h"
#include "support/clock.h"
#include "support/ids.h"

namespace qv::core::file_workspace {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t kFixedTime = 1'000'000'000;  // 2001-09-09 01:46:40 UTC

std::int64_t folder_created_at(test::TestLibrary& lib, const std::string& id) {
  auto conn = lib.db().lock();
  return conn.query_value<std::int64_t>("SELECT created_at FROM folders WHERE id = ?1", id)
      .value_or(-1);
}

TEST(LibraryEnvironment, TwoLibrariesAtOnceEachSeeOnlyTheirOwn) {
  test::FaultyFileEnv broken;
  broken.fail_writes_after(0, EIO);
  SettableClock fixed{kFixedTime};
  test::TestLibrary faulty{db::LibraryEnv{.files = &broken, .clock = &fixed}};
  test::TestLibrary healthy;
  faulty.add_asset("a1");
  healthy.add_asset("a1");
  test::ScratchDir faulty_records;
  test::ScratchDir healthy_records;

  // Both passes run at the same time: a fault put in place for one library must not reach a
  // write of the other, whichever thread does it.
  auto pass = [](test::TestLibrary& lib, const fs::path& records) {
    return std::async(std::launch::async, [&lib, records] {
      auto written = export_creative_records(lib.db(), records);
      EXPECT_TRUE(written) << format_app_error(written.error());
      return written.value_or(0);
    });
  };
  auto faulty_pass = pass(faulty, faulty_records.path());
  auto healthy_pass = pass(healthy, healthy_records.path());
  EXPECT_EQ(faulty_pass.get(), 0u);
  EXPECT_EQ(healthy_pass.get(), 1u);

  EXPECT_EQ(faulty.text("SELECT error FROM creative_file_queue WHERE asset_id = 'a1'"),
            "io: " + IoError::from_errno(EIO).display());
  EXPECT_EQ(test::names_in(faulty.paths().images_dir / ".quorvelle"), std::vector<std::string>{});
  EXPECT_EQ(healthy.count("SELECT COUNT(*) FROM creative_file_queue"), 0);
  EXPECT_EQ(test::names_in(healthy.paths().images_dir / ".quorvelle"),
            std::vector<std::string>{"a1.json"});

  // The same goes for the clock.
  const std::int64_t before = real_clock().unix_seconds();
  const auto fixed_folder = organisation::create_folder(faulty.db(), "f", std::nullopt);
  const auto real_folder = organisation::create_folder(healthy.db(), "f", std::nullopt);
  const std::int64_t after = real_clock().unix_seconds();
  ASSERT_TRUE(fixed_folder && real_folder);
  EXPECT_EQ(folder_created_at(faulty, *fixed_folder), kFixedTime);
  EXPECT_GE(folder_created_at(healthy, *real_folder), before);
  EXPECT_LE(folder_created_at(healthy, *real_folder), after);
}

TEST(LibraryEnvironment, StoresStampRowsFromTheClockTheyWereGiven) {
  SettableClock clock{kFixedTime};
  test::TestLibrary lib{db::LibraryEnv{.clock = &clock}};
  lib.add_project(test::ProjectSeed{.id = "p1", .with_canvas = false});
  lib.add_asset_row({.id = "a1"});

  // Each case writes one row and names it; `sql` reads that row's times (?1 is the name), and
  // `ulid` says whether the name is a new ULID, whose time must be the clock's too.
  struct Case {
    const char* name;
    std::function<Result<std::string>(db::Database&)> write;
    const char* sql;
    bool ulid;
  };
  const std::vector<Case> cases = {
      {"folder",
       [](db::Database& db) { return organisation::create_folder(db, "f", std::nullopt); },
       "SELECT created_at FROM folders WHERE id = ?1", true},
      {"collection membership",
       [](db::Database& db) -> Result<std::string> {
         const std::string id = QV_TRY(organisation::create_collection(db, "c"));
         QV_TRY(organisation::add_asset_to_collection(db, "a1", id));
         return id;
       },
       "SELECT MIN(created_at) FROM asset_collections WHERE folder_id = ?1", true},
      {"preset", [](db::Database& db) { return organisation::create_preset(db, "p", "body"); },
       "SELECT created_at FROM presets WHERE id = ?1 AND created_at = updated_at", true},
      {"prompt",
       [](db::Database& db) -> Result<std::string> {
         const std::string id = QV_TRY(organisation::create_prompt(db, "t", "body", std::nullopt));
         QV_TRY(organisation::update_prompt(db, id, "t2", "body2"));
         return id;
       },
       "SELECT updated_at FROM prompts WHERE id = ?1 AND created_at = updated_at", true},
      {"project canvas",
       [](db::Database& db) -> Result<std::string> {
         QV_TRY(canvas::ensure_project_canvas(db, "p1"));
         return std::string("p1");
       },
       "SELECT created_at FROM project_canvases WHERE project_id = ?1 AND created_at = updated_at",
       false},
      {"project member",
       [](db::Database& db) -> Result<std::string> {
         auto conn = db.lock();
         QV_TRY(assets::add_project_member_now(conn, "p1", "a1"));
         return std::string("p1");
       },
       "SELECT created_at FROM project_assets WHERE project_id = ?1 AND asset_id = 'a1'", false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = c.write(lib.db());
    ASSERT_TRUE(key) << format_app_error(key.error());
    auto conn = lib.db().lock();
    const auto stamped = conn.query_value<std::int64_t>(c.sql, *key);
    ASSERT_TRUE(stamped) << format_app_error(stamped.error());
    EXPECT_EQ(*stamped, kFixedTime);
    if (c.ulid) EXPECT_EQ(ids::ulid_time_ms(*key), static_cast<std::uint64_t>(kFixedTime) * 1000);
  }
}

}  // namespace
}  // namespace qv::core::file_workspace
