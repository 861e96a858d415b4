// A library's stores reach files and the time through the environment its database was opened
// in, and through nothing else.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <future>
#include <span>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/faulty_file_env.h"
#include "common/pictures.h"
#include "common/providers.h"
#include "common/test_library.h"
#include "core/assets/project_membership.h"
#include "core/canvas/records.h"
#include "core/file_workspace/creative_records.h"
#include "core/file_workspace/external_preview.h"
#include "core/generation/diagnostics.h"
#include "core/generation/generation_results.h"
#include "core/organisation/folders.h"
#include "core/organisation/presets.h"
#include "core/organisation/prompts.h"
#include "core/project_deletion/project_deletion.h"
#include "core/projects/project_creation.h"
#include "core/records/analyses.h"
#include "core/records/annotations.h"
#include "core/records/caption.h"
#include "support/clock.h"
#include "support/ids.h"

namespace qv::core::file_workspace {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t kFixedTime = 1'000'000'000;  // 2001-09-09 01:46:40 UTC

// Gives -1 when the row cannot be read, a time that none of the comparisons below would accept.
std::int64_t folder_created_at(test::TestLibrary& lib, const std::string& id) {
  auto conn = lib.db().lock();
  return conn.query_value<std::int64_t>("SELECT created_at FROM folders WHERE id = ?1", id)
      .value_or(-1);
}

TEST(LibraryEnvironment, TwoLibrariesAtOnceEachSeeOnlyTheirOwn) {
  test::FaultyFileEnv broken;
  // No write is let through: the first one already fails.
  broken.fail_writes_after(0, EIO);
  SettableClock fixed{kFixedTime};
  // The library keeps pointers to both objects. They are declared before it so that they are
  // destroyed after it.
  test::TestLibrary faulty{db::LibraryEnv{.files = &broken, .clock = &fixed}};
  test::TestLibrary healthy;
  // Both libraries use the same id, so a result that reached the wrong one could not be told by
  // its name, just by where it is.
  faulty.add_asset("a1");
  healthy.add_asset("a1");
  test::ScratchDir faulty_records;
  test::ScratchDir healthy_records;

  // Both passes run at the same time: a fault put in place for one library must not reach a
  // write of the other, whichever thread does it.
  auto pass = [](test::TestLibrary& lib, const fs::path& records) {
    // `std::launch::async` demands a thread of its own; a deferred call would wait for `get()` and
    // run the passes in turn. The library is captured by reference, which holds because both
    // futures are waited for before the libraries go away.
    return std::async(std::launch::async, [&lib, records] {
      auto written = export_creative_records(lib.db(), records);
      // A record that cannot be written does not fail the export. The call succeeds in both
      // libraries, and the count it returns tells them apart.
      EXPECT_TRUE(written) << format_app_error(written.error());
      return written.value_or(0);
    });
  };
  // Both passes are started before either is waited for; calling `get()` here would end the
  // overlap.
  auto faulty_pass = pass(faulty, faulty_records.path());
  auto healthy_pass = pass(healthy, healthy_records.path());
  EXPECT_EQ(faulty_pass.get(), 0u);
  EXPECT_EQ(healthy_pass.get(), 1u);

  // The failed record keeps its queue row, with the disk's error in it, while the healthy
  // library's queue is empty after its pass.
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
  // Both ids are dereferenced below, so the test must stop here if either folder was not made.
  ASSERT_TRUE(fixed_folder && real_folder);
  EXPECT_EQ(folder_created_at(faulty, *fixed_folder), kFixedTime);
  // The real clock cannot be known beforehand, so the stamp is held between two readings. Both
  // bounds are inclusive, as the three may fall in the same second.
  EXPECT_GE(folder_created_at(healthy, *real_folder), before);
  EXPECT_LE(folder_created_at(healthy, *real_folder), after);

  // And for the previews of outside pictures, which the library keeps among its files.
  test::ScratchDir outside;
  const fs::path picture = outside / "outside.png";
  test::write_file(picture, test::black_png(64, 48));
  const auto faulty_preview = external_file_preview(faulty.db().file_env(), faulty.root(), picture);
  ASSERT_FALSE(faulty_preview);
  // "save thumb" shows that the outside picture was read without trouble and that the failure came
  // when its preview was written.
  EXPECT_EQ(format_app_error(faulty_preview.error()),
            "media: save thumb: " + IoError::from_errno(EIO).display());
  EXPECT_EQ(test::names_in(faulty.root() / "external-previews"), std::vector<std::string>{});
  const auto healthy_preview =
      external_file_preview(healthy.db().file_env(), healthy.root(), picture);
  ASSERT_TRUE(healthy_preview) << format_app_error(healthy_preview.error());
  EXPECT_EQ(healthy_preview->parent_path(), healthy.root() / "external-previews");
  EXPECT_EQ(test::names_in(healthy.root() / "external-previews"),
            std::vector<std::string>{healthy_preview->filename().string()});
}

// Each store that makes a folder makes it through its database's environment: with mkdir
// failing inside the library, each reports the disk's error (in its reply or in its queue
// row), the folder is not there, and what the store was working on is left as it was.
TEST(LibraryEnvironment, StoresMakeTheirFoldersThroughTheirDatabasesEnvironment) {
  test::FaultyFileEnv broken;
  test::TestLibrary lib{db::LibraryEnv{.files = &broken}};
  lib.add_asset("a1");
  lib.add_project("p1");
  lib.add_asset("mine");
  // `mine` is put into the project so that the deletion case has a member and a file to leave
  // untouched.
  lib.add_member("p1", "mine");
  test::ScratchDir outside;
  const fs::path picture = outside / "outside.png";
  // Lies in a scratch folder of its own, outside the tree in which mkdir is made to fail.
  test::write_file(picture, test::black_png(64, 48));
  const std::string png = test::black_png(8, 8);
  const fs::path records = lib.dir() / "records";

  struct Case {
    const char* name;
    // The failure as the store reports it, "<ok>" when it reports none.
    std::function<std::string(db::Database&)> run;
    // What the store would have made; it must still be missing after the call.
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {"annotation picture",
       [&](db::Database& db) {
         const auto bytes =
             std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
         // Takes the file environment and the clock as separate arguments, not the database, so
         // the caller has to pass on the right ones.
         return test::error_text(records::save_annotation_temp_blocking(
             db.file_env(), db.clock(), lib.paths(), bytes, "png", "note", std::nullopt));
       },
       lib.root() / "annotations"},
      {"preview of an outside picture",
       [&](db::Database& db) {
         return test::error_text(external_file_preview(db.file_env(), lib.root(), picture));
       },
       lib.root() / "external-previews"},
      {"creative record, beside its picture or kept locally",
       [&](db::Database& db) {
         // A call that succeeds may still have left a record unwritten, so the error is read from
         // the queue row. Reading the returned value alone would miss it.
         const auto written = export_creative_records(db, records);
         if (!written) return format_app_error(written.error());
         return lib.text("SELECT error FROM creative_file_queue WHERE asset_id = 'a1'");
       },
       records},
      {"project deletion's staging folder",
       [&](db::Database& db) {
         return test::error_text(project_deletion::transfer_and_delete_project(
             db, lib.paths(), nullptr, "p1", std::nullopt));
       },
       lib.root() / project_deletion::kStagingFolderName},
  };

  // Switched on after the set-up, when the library, its rows and the pictures are in place. The
  // path covers the library's root as well as `records`, so one fault serves the four cases.
  broken.fail_mkdirs_under(lib.dir().path(), EIO);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text must match: a wrapped error fails the comparison, and so does "<ok>".
    EXPECT_EQ(c.run(lib.db()), "io: " + IoError::from_errno(EIO).display());
    EXPECT_FALSE(fs::exists(c.folder));
  }
  // The creative record has two possible places and its case names just one, so the folder beside
  // the picture is checked here.
  EXPECT_FALSE(fs::exists(lib.paths().images_dir / ".quorvelle"));
  // The deletion stopped at its staging folder, so the project, its membership and the member's
  // file must be as before.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM projects WHERE id = 'p1'"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets WHERE project_id = 'p1'"), 1);
  EXPECT_TRUE(fs::exists(lib.store_path("mine")));
}

TEST(LibraryEnvironment, StoresStampRowsFromTheClockTheyWereGiven) {
  // Nothing moves this clock, so the cases can be compared with one constant however long they
  // take.
  SettableClock clock{kFixedTime};
  test::TestLibrary lib{db::LibraryEnv{.clock = &clock}};
  // Made without a canvas so that the canvas case below has one to create and stamp.
  lib.add_project(test::ProjectSeed{.id = "p1", .with_canvas = false});
  lib.add_asset_row({.id = "a1"});

  const fs::path picked = lib.dir() / "picked";
  fs::create_directories(picked);
  const fs::path made = lib.dir() / "made.png";
  test::write_file(made, test::black_png(64, 48));
  const std::string png = test::black_png(8, 8);

  // Each case writes one row and names it; `sql` reads that row's times (?1 is the name; null
  // where nothing but the name is kept), and `ulid` says whether the name is a new ULID, whose
  // time must be the clock's too.
  struct Case {
    const char* name;
    std::function<Result<std::string>(db::Database&)> write;
    // The column is compared in seconds, so a query on a table that keeps milliseconds has to
    // convert them itself.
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
         // The membership has a time of its own, apart from the collection's. MIN picks it from
         // the rows of this new collection, which has one member.
         QV_TRY(organisation::add_asset_to_collection(db, "a1", id));
         return id;
       },
       "SELECT MIN(created_at) FROM asset_collections WHERE folder_id = ?1", true},
      {"preset", [](db::Database& db) { return organisation::create_preset(db, "p", "body"); },
       "SELECT created_at FROM presets WHERE id = ?1 AND created_at = updated_at", true},
      {"prompt",
       [](db::Database& db) -> Result<std::string> {
         const std::string id = QV_TRY(organisation::create_prompt(db, "t", "body", std::nullopt));
         // The edit stamps `updated_at` again. With the clock standing still it must equal
         // `created_at`; if one of them came from another clock, the query's condition would find
         // no row.
         QV_TRY(organisation::update_prompt(db, id, "t2", "body2"));
         return id;
       },
       "SELECT updated_at FROM prompts WHERE id = ?1 AND created_at = updated_at", true},
      {"project canvas",
       [](db::Database& db) -> Result<std::string> {
         QV_TRY(canvas::ensure_project_canvas(db, "p1"));
         // The row is found by its project's id, which the test chose itself, so there is no ULID
         // to check.
         return std::string("p1");
       },
       "SELECT created_at FROM project_canvases WHERE project_id = ?1 AND created_at = updated_at",
       false},
      {"project member",
       [](db::Database& db) -> Result<std::string> {
         // This call takes a locked connection and no clock, so the time has to be reached through
         // the connection. The lock ends with the lambda, before the loop takes it again.
         auto conn = db.lock();
         QV_TRY(assets::add_project_member_now(conn, "p1", "a1"));
         return std::string("p1");
       },
       "SELECT created_at FROM project_assets WHERE project_id = ?1 AND asset_id = 'a1'", false},
      {"project of a picked folder",
       [&](db::Database& db) -> Result<std::string> {
         // The id is made in this step, from the clock, and the row is written in the next. The
         // two checks therefore cover both calls.
         const auto project = QV_TRY(projects::prepare_user_project(db.clock(), picked));
         QV_TRY(projects::create_user_project(db, lib.paths(), nullptr, project));
         return project.id;
       },
       "SELECT created_at FROM projects WHERE id = ?1", true},
      {"generation diagnostic",
       [](db::Database& db) {
         // This table keeps milliseconds: 1,000,000,000,000 divided by 1000 in the query gives the
         // fixed time.
         return generation::record_generation_diagnostic(db, nlohmann::json{{"jobId", "J"}});
       },
       "SELECT created_at / 1000 FROM generation_diagnostics WHERE attempt_id = ?1", true},
      {"generated asset's analysis",
       [&](db::Database& db) -> Result<std::string> {
         generation::GeneratedAssetsRequest request;
         request.files = {made};
         request.job.provider = "codex";
         const auto assets = QV_TRY(generation::record_generated_assets(db, lib.paths(), nullptr,
                                                                        test::kProviders, request));
         auto conn = db.lock();
         // The call returns assets, while the row under test is the analysis written along with
         // them, so its id is looked up by asset and kind.
         return conn.query_value<std::string>(
             "SELECT id FROM analyses WHERE asset_id = ?1 AND kind = 'generation_meta'",
             assets.at(0).id);
       },
       "SELECT created_at FROM analyses WHERE id = ?1", true},
      {"edited caption section",
       [](db::Database& db) -> Result<std::string> {
         // The caller supplies an analysis's id, so the test makes it from the database's clock.
         const std::string analysis = ids::new_ulid(db.clock());
         QV_TRY(records::insert_analysis(
             db, {.id = analysis,
                  .asset_id = "a1",
                  .kind = "caption",
                  .payload = records::build_caption_payload("", "", std::nullopt, "codex", {})}));
         QV_TRY(records::update_caption_sections_blocking(db, analysis, {{"构图", "居中", {}}}));
         auto conn = db.lock();
         // The update does not hand back the new section's id, so it is read from the stored
         // payload. The query below finds the analysis that holds this section and returns the
         // analysis's time, so it is the ULID check that covers the section.
         return conn.query_value<std::string>(
             "SELECT json_extract(payload, '$.sections[0].id') FROM analyses WHERE id = ?1",
             analysis);
       },
       "SELECT a.created_at FROM analyses a, json_each(a.payload, '$.sections') s WHERE "
       "json_extract(s.value, '$.id') = ?1",
       true},
      {"annotation picture",
       [&](db::Database& db) -> Result<std::string> {
         const auto bytes =
             std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
         const auto asset = QV_TRY(records::save_annotation_temp_blocking(
             db.file_env(), db.clock(), lib.paths(), bytes, "png", "note", std::nullopt));
         // There is no row to read for this case. The time inside the id is the sole trace of the
         // clock.
         return asset.id;
       },
       nullptr, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda has given up its locks by the time it returns, so the lock taken below does not
    // meet them.
    const auto key = c.write(lib.db());
    ASSERT_TRUE(key) << format_app_error(key.error());
    if (c.sql) {
      auto conn = lib.db().lock();
      const auto stamped = conn.query_value<std::int64_t>(c.sql, *key);
      // A query that finds no row is an error, so a name that does not match or a condition that
      // fails stops the test here.
      ASSERT_TRUE(stamped) << format_app_error(stamped.error());
      EXPECT_EQ(*stamped, kFixedTime);
    }
    // A ULID carries its time in milliseconds, hence 1,000,000,000 seconds times 1000.
    if (c.ulid) EXPECT_EQ(ids::ulid_time_ms(*key), static_cast<std::uint64_t>(kFixedTime) * 1000);
  }
}

}  // namespace
}  // namespace qv::core::file_workspace
