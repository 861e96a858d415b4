/*
 * Checks the seeding of the built-in classification tags against real libraries: a fresh one, one
 * whose tags already clash with presets, and one where seeding fails. Each test opens a scratch
 * library at the current schema, calls the seeding function and reads the tables back with SQL.
 * The presets_initialized flag links the cases: once it is set, later calls leave the tags alone,
 * and after a failure it must still be 0 so that a later call can try again.
 */
#include "db/classification_presets.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "db/migrations.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

using test::count;
using test::exec;
using test::ScratchDir;
using test::text;

// SHA-256 over "id 0x1F name 0x1F description 0x1E" of every preset tag, in id order. Pins the
// 27 definitions byte for byte.
constexpr const char* kPresetTableSha256 =
    "bfef495b2f6bd484897f59c838c8fc1096f65d5725216a3c2d97252a635834ab";

// Holds the database lock until it returns, so a caller must not be holding it already.
std::string preset_table_hash(Database& db) {
  auto conn = db.lock();
  auto rows =
      conn.query_all(
              "SELECT id, name, classification_description FROM tags "
              "WHERE id LIKE 'preset_classification_%' ORDER BY id",
              [](const Statement& s) {
                // The separators keep field boundaries in the hash. Without them, "ab" followed by
                // "c" would hash the same as "a" followed by "bc".
                return s.get_text(0) + '\x1f' + s.get_text(1) + '\x1f' + s.get_text(2) + '\x1e';
              })
          .value();
  std::string all;
  for (const auto& r : rows) all += r;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(all.data()), all.size());
  // Two hex digits for each digest byte plus the terminating zero that sodium_bin2hex writes.
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

TEST(ClassificationPresets, FreshLibraryGetsAllTwentySevenOnce) {
  ScratchDir dir;
  auto db = testing::open_at_version(dir / "library.db", kSchemaVersion);
  ASSERT_TRUE(seed_classification_presets(db));
  // Counts the whole table, so this also shows that the migrations themselves add no tags.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tags"), 27);
  EXPECT_EQ(preset_table_hash(db), kPresetTableSha256);
  EXPECT_EQ(count(db,
                  "SELECT COUNT(*) FROM tags WHERE source = 'auto' AND "
                  "classification_enabled = 1 AND color IS NULL AND "
                  "classification_dimension IS NULL AND classification_provenance IS NULL"),
            27);
  EXPECT_EQ(text(db, "SELECT name FROM tags WHERE id = 'preset_classification_01'"), "海报");
  EXPECT_EQ(count(db, "SELECT presets_initialized FROM local_classification_state"), 1);

  // Deleting or renaming a preset later is never undone.
  exec(db,
       "DELETE FROM tags WHERE id = 'preset_classification_02';"
       "UPDATE tags SET name = '我的海报' WHERE id = 'preset_classification_01';");
  // The flag is set by now, so this call succeeds without inserting: 27 less the deleted one
  // leaves 26, and the renamed tag keeps its new name.
  ASSERT_TRUE(seed_classification_presets(db));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tags"), 26);
  EXPECT_EQ(text(db, "SELECT name FROM tags WHERE id = 'preset_classification_01'"), "我的海报");
}

TEST(ClassificationPresets, TheTableInCodeMatchesWhatIsStored) {
  auto presets = classification_presets();
  ASSERT_EQ(presets.size(), 27u);
  for (std::size_t i = 0; i < presets.size(); ++i) {
    char id[48];
    // Position and id are tied together: index 0 must hold preset_classification_01 and index 26
    // preset_classification_27. Reordering the table would break this even if its contents stayed
    // the same.
    std::snprintf(id, sizeof id, "preset_classification_%02zu", i + 1);
    EXPECT_EQ(presets[i].id, id);
  }
}

TEST(ClassificationPresets, ExistingTagsKeepTheirNameIdAndAssignments) {
  ScratchDir dir;
  auto db = testing::open_at_version(dir / "library.db", kSchemaVersion);
  // Sets up one clash of each kind: "mine" has the name of preset 01, and the other tag has the id
  // of preset 05. Both are assigned to an asset, so replacing either would put those assignments
  // at risk.
  exec(db, R"sql(
    INSERT INTO tags (id, name, classification_description) VALUES ('mine', '海报', '我的定义');
    -- A user tag that happens to hold a preset's id under another name.
    INSERT INTO tags (id, name) VALUES ('preset_classification_05', '包装');
    INSERT INTO assets (id, name) VALUES ('a', 'a');
    INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('a', 'mine', 'manual'),
                                                             ('a', 'preset_classification_05', 'manual');
  )sql");
  auto r = seed_classification_presets(db);
  ASSERT_TRUE(r) << format_app_error(r.error());
  // Two of the 27 presets are skipped because of the clashes, so 25 join the two existing tags.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tags"), 2 + 25);
  // The insert gave no source, so "manual" is the column's default. Seeing it here shows that
  // seeding did not mark the user's tag as its own.
  EXPECT_EQ(text(db,
                 "SELECT id || classification_description || source FROM tags "
                 "WHERE name = '海报'"),
            "mine我的定义manual");
  EXPECT_EQ(text(db, "SELECT name FROM tags WHERE id = 'preset_classification_05'"), "包装");
  // The name was taken, so preset 01 isn't added under its own id either.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tags WHERE id = 'preset_classification_01'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM asset_tags"), 2);
  // Skipped presets still count as done, and the flag is set as usual.
  EXPECT_EQ(count(db, "SELECT presets_initialized FROM local_classification_state"), 1);
}

TEST(ClassificationPresets, FailureInsertsNothingAndLeavesTheFlagForTheNextStart) {
  ScratchDir dir;
  auto db = testing::open_at_version(dir / "library.db", kSchemaVersion);
  // Without its state row the function can't read the flag, and it must report that instead of
  // seeding anyway.
  exec(db, "DELETE FROM local_classification_state;");
  auto r = seed_classification_presets(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), "db: Query returned no rows");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tags"), 0);

  // Restores the state row, then makes the insert of one particular preset fail. RAISE(ABORT)
  // undoes just the statement that fired it, so rows from earlier statements disappear only if the
  // whole transaction is rolled back.
  exec(db,
       "INSERT INTO local_classification_state (id) VALUES (1);"
       "CREATE TRIGGER no_tags BEFORE INSERT ON tags WHEN NEW.name = '信息图' "
       "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;");
  r = seed_classification_presets(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), "db: disk on fire");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tags"), 0);
  EXPECT_EQ(count(db, "SELECT presets_initialized FROM local_classification_state"), 0);

  exec(db, "DROP TRIGGER no_tags;");
  // The same library recovers once the cause is gone, because the failed attempts left neither
  // tags nor a set flag.
  ASSERT_TRUE(seed_classification_presets(db));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tags"), 27);
}

}  // namespace
}  // namespace qv::db
