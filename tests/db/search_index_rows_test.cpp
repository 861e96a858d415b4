/*
 * Two ways of keeping a full-text index in step with its source tables are compared here: the
 * triggers that the migrations create, and those in place once install_search_index_row_map has
 * added its rowid map. The first test feeds one stream of random SQL to a database of each kind
 * and compares errors, stored rows and search answers along the way. The other two reopen one file
 * across several sessions, then damage the map or a trigger and install again. Migration comes
 * before installation throughout, and expect_map_consistent checks the map after each kind of
 * change.
 */
#include "db/search_index_rows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "db/migrations.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

using test::count;
using test::exec;
using test::ScratchDir;
using test::text;

// Every stored index row, in a fixed order.
std::vector<std::string> index_rows(Database& db) {
  // quote() keeps NULL distinct from an empty string and escapes embedded quotes, so two different
  // rows cannot print alike. Sorting on the printed text makes the result independent of rowids,
  // which may differ between databases.
  auto conn = db.lock();
  return conn
      .query_all(
          "SELECT quote(asset_id) || '|' || quote(name) || '|' || quote(tags) || '|' || "
          "quote(prompt_body) || '|' || quote(annotation) || '|' || quote(ocr) AS r "
          "FROM library_fts ORDER BY r",
          [](const Statement& s) { return s.get_text(0); })
      .value();
}

// What the full-text index answers for a query: proves the inverted index, not just the stored
// text, followed every write.
std::vector<std::string> matches(Database& db, const std::string& query) {
  auto conn = db.lock();
  return conn
      .query_all(
          "SELECT quote(asset_id) || name AS r FROM library_fts WHERE library_fts MATCH ?1 "
          "ORDER BY r",
          [](const Statement& s) { return s.get_text(0); }, query)
      .value();
}

// The map and the index agree row for row, and the engine finds the index sound.
void expect_map_consistent(Database& db) {
  const auto rows = count(db, "SELECT COUNT(*) FROM library_fts");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM library_fts_rows"), rows);
  // Equal counts alone would pass a map row that points at the wrong place. With 3 index rows and
  // 3 map rows, one of them naming an absent rowid, this join yields 2. IS is used so that two
  // NULL ids count as equal.
  EXPECT_EQ(count(db,
                  "SELECT COUNT(*) FROM library_fts f JOIN library_fts_rows m ON m.fts_rowid = "
                  "f.rowid WHERE m.asset_id IS f.asset_id"),
            rows);
  // Writing to the column named after the table is an FTS command, not a new row. The statement
  // fails if the index is damaged.
  exec(db, "INSERT INTO library_fts(library_fts) VALUES('integrity-check')");
}

// A random write to the tables the index follows (and some it must ignore). Returns SQL with
// literal values so that both databases get byte-identical statements.
class Writer {
 public:
  explicit Writer(std::uint64_t seed) : rng_(seed) {}

  // Ids come from small pools (12 assets, 30 analyses, 4 tags), so inserts often collide with
  // existing rows and updates or deletes often hit one, while some still miss.
  std::string next() {
    switch (pick(15)) {
      case 0:
      case 1:
        return sql("INSERT OR IGNORE INTO assets (id, name, created_at) VALUES ({}, {}, 1)",
                   asset(), name());
      case 2:
        // REPLACE removes the old row without the delete trigger: the index keeps both rows.
        return sql("INSERT OR REPLACE INTO assets (id, name, created_at) VALUES ({}, {}, 2)",
                   asset(), name());
      case 3:
        return sql("UPDATE assets SET name = {} WHERE id = {}", name(), asset());
      case 4:
        // Lists the name column without changing its value. SQLite fires an UPDATE OF trigger when
        // the column is listed in SET, even if the value stays the same; the next case leaves name
        // out.
        return sql("UPDATE assets SET name = name, rating = rating + 1 WHERE id = {}", asset());
      case 5:
        return sql("UPDATE assets SET rating = 3 WHERE id = {}", asset());
      case 6:
        return sql("DELETE FROM assets WHERE id = {}", asset());
      case 7:
      case 8:
        // Selecting from assets inserts nothing when the asset is absent, so no analysis is
        // created for a missing parent.
        return sql(
            "INSERT OR IGNORE INTO analyses (id, asset_id, kind, payload) SELECT {}, id, {}, {} "
            "FROM assets WHERE id = {}",
            analysis(), kind(), payload(), asset());
      case 9:
        return sql("UPDATE analyses SET payload = {} WHERE id = {}", payload(), analysis());
      case 10:
        // Changes the kind but keeps the payload, so text written for a caption can end up under
        // an annotation, and the reverse.
        return sql("UPDATE analyses SET kind = {} WHERE id = {}", kind(), analysis());
      case 11:
        return sql("DELETE FROM analyses WHERE id = {}", analysis());
      case 12:
        // The numbered fields reuse one pick in both statements: 2 with asset 'a7' creates tag
        // 't2' and links that same tag to 'a7'.
        return sql(
            "INSERT OR IGNORE INTO tags (id, name) VALUES ('t{0}', 'tag{0}');"
            "INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) SELECT id, 't{0}' FROM assets "
            "WHERE id = {1}",
            pick(4), asset());
      case 13:
        return sql(
            "INSERT OR IGNORE INTO prompts (id, body) VALUES ('p{0}', 'body {0}');"
            "INSERT OR IGNORE INTO asset_prompts (asset_id, prompt_id) SELECT id, 'p{0}' FROM "
            "assets WHERE id = {1}",
            pick(4), asset());
      default:
        return sql("DELETE FROM asset_tags WHERE asset_id = {}; DELETE FROM tags WHERE id = 't{}'",
                   asset(), pick(4));
    }
  }

 private:
  template <class... A>
  std::string sql(fmt::format_string<A...> f, A&&... a) {
    return fmt::format(f, std::forward<A>(a)...);
  }
  std::size_t pick(std::size_t n) { return rng_() % n; }
  std::string asset() { return fmt::format("'a{}'", pick(12)); }
  std::string analysis() { return fmt::format("'n{}'", pick(30)); }
  std::string kind() {
    static const char* k[] = {"'caption'", "'caption'", "'annotation'", "'generation_meta'"};
    return k[pick(4)];
  }
  std::string name() {
    static const char* w[] = {"海边日落", "sunset", "Mountain lake", "猫", "o'brien", ""};
    return fmt::format("'{} {}'", w[pick(6)], pick(100));
  }
  // Returns a complete SQL literal, quotes included. The marker is %1 because fmt would read the
  // braces of the JSON as fields. Several templates are malformed on purpose: text that is not
  // JSON, shapes that is no array, a numeric text, and array elements of the wrong type.
  std::string payload() {
    static const char* p[] = {
        R"('{"text":"海边 %1","sections":[{"title":"t","body":"b"}]}')",
        R"('{"text":"only text %1"}')",
        R"('{"text":"empty %1","sections":[]}')",
        R"('{"shapes":[{"token":"cat%1"},{"token":"dog"},3,{"x":1}]}')",
        R"('{"shapes":"none"}')",
        R"('not json %1')",
        R"('{"text":7,"sections":[1]}')",
    };
    std::string s = p[pick(7)];
    auto at = s.find("%1");
    if (at != std::string::npos) s.replace(at, 2, std::to_string(pick(50)));
    return s;
  }

  std::mt19937_64 rng_;
};

TEST(SearchIndexRows, RandomWritesLeaveTheSameIndexAsTheOriginalTriggers) {
  ScratchDir dir;
  auto original = open_database(dir / "original.db").value();
  auto mapped = open_database(dir / "mapped.db").value();
  ASSERT_TRUE(migrate_database(original));
  ASSERT_TRUE(migrate_database(mapped));
  ASSERT_TRUE(install_search_index_row_map(mapped));
  // Skips the wait for the disk on each commit, which thousands of small writes would otherwise
  // pay for. Only a system crash could lose data, and these files are scratch.
  for (Database* db : {&original, &mapped}) exec(*db, "PRAGMA synchronous=OFF");

  std::int64_t captioned = 0, annotated = 0;
  // The inner quotes make each probe an FTS phrase. "cat1" can be found when payload() puts 1 into
  // its shapes template.
  const char* probes[] = {"\"sunset\"",   "\"海边日\"", "\"cat1\"", "\"dog\"",
                          "\"ain lake\"", "\"only\"",   "\"brien\""};
  // Only the generator restarts with each seed. Both databases keep their rows, so seeds 2 and 3
  // write over what the earlier runs left.
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    Writer w(seed);
    for (int step = 0; step < 1500; ++step) {
      // Generated once and run on both. Calling next() per database would advance the generator
      // and give them different statements.
      const std::string sql = w.next();
      const std::string a = test::exec_error(original, sql);
      const std::string b = test::exec_error(mapped, sql);
      ASSERT_EQ(a, b) << sql;
      // True at steps 99, 199 and so on up to 1499, which gives 15 full comparisons per seed.
      if (step % 100 == 99) {
        ASSERT_EQ(index_rows(original), index_rows(mapped)) << "seed " << seed << " step " << step;
        for (const char* q : probes) ASSERT_EQ(matches(original, q), matches(mapped, q)) << q;
        expect_map_consistent(mapped);
        captioned += count(mapped, "SELECT COUNT(*) FROM library_fts WHERE prompt_body <> ''");
        annotated += count(mapped, "SELECT COUNT(*) FROM library_fts WHERE annotation <> ''");
      }
    }
  }
  // The sequence reached the interesting states.
  EXPECT_GT(captioned, 0);
  EXPECT_GT(annotated, 0);
}

TEST(SearchIndexRows, UpgradesAnExistingFileOnceAndAnOlderProgramKeepsItCurrent) {
  ScratchDir dir;
  const auto file = dir / "library.db";
  {
    auto db = open_database(file).value();
    ASSERT_TRUE(migrate_database(db));
    exec(db,
         "INSERT INTO assets (id, name) VALUES ('A1', 'harbour'), ('A2', '山');"
         "INSERT INTO analyses (id, asset_id, kind, payload) VALUES "
         "('c1', 'A1', 'caption', '{\"text\":\"海边日落\",\"sections\":[{\"body\":\"x\"}]}'),"
         "('n1', 'A2', 'annotation', '{\"shapes\":[{\"token\":\"a\"},{\"token\":\"b\"}]}')");
  }
  std::vector<std::string> before;
  {
    auto db = open_database(file).value();
    ASSERT_TRUE(migrate_database(db));
    before = index_rows(db);
    ASSERT_TRUE(install_search_index_row_map(db));
    EXPECT_EQ(index_rows(db), before);
    // Installing the map must leave the schema version alone, since a program that knows only the
    // migrations opens this file below.
    EXPECT_EQ(count(db, "PRAGMA user_version"), kSchemaVersion);
    expect_map_consistent(db);
    // A second open finds everything in place and rebuilds nothing.
    exec(db, "INSERT INTO library_fts_rows (fts_rowid, asset_id) VALUES (-5, 'marker')");
    ASSERT_TRUE(install_search_index_row_map(db));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM library_fts_rows WHERE asset_id = 'marker'"), 1);
    // The marker has no index row, so leaving it would make the map one row larger than the index
    // in the later consistency check.
    exec(db, "DELETE FROM library_fts_rows WHERE asset_id = 'marker'");
  }
  EXPECT_EQ(testing::sqlite_shell_report(file).integrity, "ok");
  {
    // A program that knows only the migrations opens the file and writes through the stored
    // triggers.
    auto db = open_database(file).value();
    ASSERT_TRUE(migrate_database(db));
    exec(db,
         "UPDATE assets SET name = 'harbor' WHERE id = 'A1';"
         "DELETE FROM analyses WHERE id = 'n1';"
         "INSERT INTO assets (id, name) VALUES ('A3', 'new');"
         "DELETE FROM assets WHERE id = 'A2'");
    // A1 takes the new name and keeps the caption's text from c1, without the section body 'x'. A2
    // is gone along with its annotation, and A3 has empty strings, not NULL, in the unused
    // columns.
    EXPECT_EQ(index_rows(db), (std::vector<std::string>{"'A1'|'harbor'|''|'海边日落'|''|''",
                                                        "'A3'|'new'|''|''|''|''"}));
    expect_map_consistent(db);
  }
}

TEST(SearchIndexRows, RepairsAMissingMapOrChangedTriggerAndSkipsOlderSchemas) {
  ScratchDir dir;
  {
    // On a version 30 schema the installer reports success yet creates no table, so callers need
    // not check the version first.
    auto db = testing::open_at_version(dir / "v30.db", 30);
    ASSERT_TRUE(install_search_index_row_map(db));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'library_fts_rows'"), 0);
  }
  auto db = open_database(dir / "library.db").value();
  ASSERT_TRUE(migrate_database(db));
  exec(db, "INSERT INTO assets (id, name) VALUES ('A1', 'one'), ('A2', 'two')");
  ASSERT_TRUE(install_search_index_row_map(db));

  // The triggers on assets survive this drop, so only the table is missing. The reinstall must
  // also refill it from the two existing index rows; an empty map would fail the check with 0
  // against 2.
  exec(db, "DROP TABLE library_fts_rows");
  ASSERT_TRUE(install_search_index_row_map(db));
  expect_map_consistent(db);

  // A trigger put back in its original form (say by a restored copy) is replaced again.
  exec(db,
       "DROP TRIGGER fts_ad; CREATE TRIGGER fts_ad AFTER DELETE ON assets BEGIN "
       "DELETE FROM library_fts WHERE asset_id = OLD.id; END");
  // The plain trigger removes index rows but knows nothing of the map. Were it still in place,
  // deleting A1 would leave two map rows for one index row, and the last check would fail.
  ASSERT_TRUE(install_search_index_row_map(db));
  exec(db, "DELETE FROM assets WHERE id = 'A1'");
  EXPECT_EQ(index_rows(db), (std::vector<std::string>{"'A2'|'two'|''|''|''|''"}));
  expect_map_consistent(db);
}

}  // namespace
}  // namespace qv::db
