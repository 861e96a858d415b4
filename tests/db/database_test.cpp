/*
 * Exercises the SQLite wrapper on scratch files and in memory: opening, locking, transactions,
 * query helpers and the statement cache. Work goes through a connection obtained from lock(),
 * which holds the database until it is destroyed, and a transaction that is destroyed without a
 * commit rolls back. Helpers such as test::count take the Database and lock it themselves, and a
 * second lock on the same thread aborts, so the order and scope of the locks in these tests
 * matter.
 */
#include "db/database.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/migrations.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

using test::ScratchDir;

TEST(Database, OpeningAMissingFileCreatesAWalDatabaseWithForeignKeysOn) {
  ScratchDir dir;
  auto db = open_database(dir / "library.db");
  ASSERT_TRUE(db) << format_app_error(db.error());
  EXPECT_TRUE(std::filesystem::exists(dir / "library.db"));
  auto conn = db->lock();
  EXPECT_EQ(conn.query_value<std::string>("PRAGMA journal_mode").value(), "wal");
  // SQLite leaves foreign keys off on a new connection by default, so opening has to turn them on
  // each time.
  EXPECT_EQ(conn.query_value<std::int64_t>("PRAGMA foreign_keys").value(), 1);
  // Opening does not migrate; the version stays 0 until the migrations are run separately.
  EXPECT_EQ(conn.query_value<std::int64_t>("PRAGMA user_version").value(), 0);
  // Milliseconds that a statement waits for another connection's lock before it fails as busy.
  EXPECT_EQ(conn.query_value<std::int64_t>("PRAGMA busy_timeout").value(), 5000);
}

TEST(Database, PrivateInMemoryDatabaseTakesTheWholeSchema) {
  // A private in-memory database lives and dies with its connection, so the migration and the
  // checks must share this one object.
  auto db = open_database(":memory:");
  ASSERT_TRUE(db) << format_app_error(db.error());
  ASSERT_TRUE(migrate_database(*db));
  auto conn = db->lock();
  EXPECT_EQ(conn.query_value<std::int64_t>("PRAGMA user_version").value(), kSchemaVersion);
  EXPECT_EQ(conn.query_value<std::int64_t>("PRAGMA foreign_keys").value(), 1);
  EXPECT_TRUE(table_exists(conn, "canvas_edges").value());
}

TEST(Database, OpeningFailsWithTheEnginesMessage) {
  ScratchDir dir;
  // SQLite creates a missing file but not a missing folder.
  auto missing_folder = open_database(dir / "no-such-folder" / "library.db");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().kind(), AppError::Kind::Db);
  EXPECT_EQ(format_app_error(missing_folder.error()), "db: unable to open database file");

  {
    // The file is closed before it is opened as a database, so the text is really on disk by then.
    std::FILE* f = std::fopen((dir / "junk.db").c_str(), "wb");
    std::fputs("this is not a database, just some text that is long enough to be a header", f);
    std::fclose(f);
  }
  // SQLite reads the header lazily, on first use rather than on open. Getting the error here means
  // that open_database already touches the file.
  auto junk = open_database(dir / "junk.db");
  ASSERT_FALSE(junk);
  EXPECT_EQ(format_app_error(junk.error()), "db: file is not a database");
}

TEST(Database, TableExistsCountsOrdinaryAndVirtualTablesOnly) {
  ScratchDir dir;
  auto db = testing::open_at_version(dir / "library.db", kSchemaVersion);
  // Runs before the lock is taken, since the helper needs the lock itself.
  test::exec(db, "CREATE VIEW v_assets AS SELECT id FROM assets;");
  auto conn = db.lock();
  // The search index keeps its data in ordinary tables, so library_fts_data counts too. The view
  // created above is also listed in sqlite_master, but under another type.
  const std::pair<const char*, bool> cases[] = {
      {"assets", true},           {"library_fts", true},
      {"library_fts_data", true}, {"idx_assets_folder", false},
      {"fts_ai", false},          {"v_assets", false},
      {"no_such_table", false},
  };
  for (auto [name, expected] : cases) {
    auto r = table_exists(conn, name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, expected) << name;
  }
}

TEST(Database, Fts5IsAvailableOnThisEngine) {
  ScratchDir dir;
  auto db = open_database(dir / "library.db");
  ASSERT_TRUE(db);
  auto r = fts5_available(*db);
  // Checks that the question could be answered, apart from what the answer is.
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(Database, DroppedTransactionLeavesNoTraceOfItsEarlierStatements) {
  ScratchDir dir;
  auto db = open_database(dir / "t.db");
  ASSERT_TRUE(db);
  test::exec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);");
  // An error in QV_TRY returns early. Locals are destroyed in reverse order, so the transaction
  // rolls back first, while the connection still holds the lock, and only then is the lock
  // released.
  auto attempt = [&](TxMode mode, bool second_fails) -> Result<void> {
    auto conn = db->lock();
    auto tx = QV_TRY(conn.transaction(mode));
    QV_TRY(tx.execute("INSERT INTO t (v) VALUES (?1)", "first"));
    if (second_fails) {
      // Binds NULL, which the NOT NULL column refuses after the first row has already gone in.
      QV_TRY(tx.execute("INSERT INTO t (v) VALUES (?1)", nullptr));
    }
    return tx.commit();
  };
  for (auto mode : {TxMode::Deferred, TxMode::Immediate, TxMode::Exclusive}) {
    auto r = attempt(mode, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(format_app_error(r.error()), "db: NOT NULL constraint failed: t.v");
    // Must come before the lock on the next line, because the helper locks too.
    EXPECT_EQ(test::count(*db, "SELECT COUNT(*) FROM t"), 0);
    auto conn = db->lock();
    EXPECT_FALSE(conn.in_transaction());
  }
  // The same path without the failing insert keeps its row, so the zeros above come from the
  // rollback.
  ASSERT_TRUE(attempt(TxMode::Immediate, false));
  EXPECT_EQ(test::count(*db, "SELECT COUNT(*) FROM t"), 1);
}

// A transaction begun inside another is a savepoint of it: its commit waits for the outer one,
// its drop undoes only its own work, and the outer rollback undoes both.
TEST(Database, TransactionInsideATransactionIsASavepointOfIt) {
  ScratchDir dir;
  auto db = open_database(dir / "t.db");
  ASSERT_TRUE(db);
  test::exec(*db, "CREATE TABLE t (v TEXT NOT NULL);");
  // Held for the whole test, so each inner transaction starts on the connection where the outer
  // one is already open.
  auto conn = db->lock();
  auto values = [&] {
    // group_concat over no rows is NULL, which would not read as a string; COALESCE turns it into
    // an empty one.
    return conn.query_value<std::string>("SELECT COALESCE(group_concat(v, ','), '') FROM t");
  };
  for (const bool outer_commits : {true, false}) {
    SCOPED_TRACE(outer_commits);
    // The first pass commits two rows, which would otherwise show up in the second.
    ASSERT_TRUE(conn.execute("DELETE FROM t"));
    {
      auto outer = conn.transaction(TxMode::Immediate);
      ASSERT_TRUE(outer);
      ASSERT_TRUE(outer->execute("INSERT INTO t VALUES ('outer')"));
      {
        // SQLite refuses BEGIN inside an open transaction, so the inner one has to be a savepoint.
        auto kept = conn.transaction();
        ASSERT_TRUE(kept);
        ASSERT_TRUE(kept->execute("INSERT INTO t VALUES ('kept')"));
        ASSERT_TRUE(kept->commit());
      }
      {
        auto dropped = conn.transaction();
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(dropped->execute("INSERT INTO t VALUES ('dropped')"));
        // The failed insert leaves the inner transaction open. Leaving this block without a commit
        // is what removes the 'dropped' row.
        EXPECT_FALSE(dropped->execute("INSERT INTO t VALUES (NULL)"));
      }
      EXPECT_TRUE(conn.in_transaction());
      EXPECT_EQ(values().value_or("?"), "outer,kept");
      // On the second pass nothing commits the outer transaction, so the end of its block also
      // undoes the 'kept' row that the inner one had committed.
      if (outer_commits) ASSERT_TRUE(outer->commit());
    }
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(values().value_or("?"), outer_commits ? "outer,kept" : "");
  }
}

TEST(Database, QueryHelpersReportMissingRowsAndEngineErrors) {
  ScratchDir dir;
  auto db = open_database(dir / "t.db");
  ASSERT_TRUE(db);
  test::exec(*db, "CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER, r REAL, b BLOB);");
  auto conn = db->lock();
  // The leading zero byte would cut the blob short if it were handled as a C string.
  const std::uint8_t bytes[] = {0, 1, 2, 255};
  // One statement inserts two rows, hence the result 2. The first row holds an integer too large
  // for 32 bits; the second binds NULL in three ways: nullopt, an empty optional and nullptr.
  ASSERT_EQ(conn.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4), (?5, ?6, ?7, ?8)", "a",
                         std::int64_t{1} << 40, 2.5, Blob{bytes}, "b", std::nullopt,
                         std::optional<double>{}, nullptr)
                .value(),
            2);

  // query_value needs a row and reports its absence as an error of its own kind, while
  // query_optional below treats the same case as success with no value.
  auto none = conn.query_value<std::int64_t>("SELECT n FROM t WHERE id=?1", "zzz");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().db_error()->is_no_rows());
  EXPECT_EQ(format_app_error(none.error()), "db: Query returned no rows");

  auto opt = conn.query_optional(
      "SELECT n FROM t WHERE id=?1", [](const Statement& s) { return s.get_i64(0); }, "zzz");
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());

  auto bad = conn.query_value<std::int64_t>("SELECT n FROM missing_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(format_app_error(bad.error()), "db: no such table: missing_table");

  auto rows = conn.query_all("SELECT id, n, r, b FROM t ORDER BY id", [](const Statement& s) {
    return std::tuple(s.get<std::string>(0), s.get<std::optional<std::int64_t>>(1),
                      s.get<std::optional<double>>(2), s.get<std::vector<std::uint8_t>>(3));
  });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(std::get<1>((*rows)[0]), std::int64_t{1} << 40);
  EXPECT_EQ(std::get<2>((*rows)[0]), 2.5);
  EXPECT_EQ(std::get<3>((*rows)[0]), std::vector<std::uint8_t>(bytes, bytes + 4));
  EXPECT_EQ(std::get<1>((*rows)[1]), std::nullopt);
  EXPECT_EQ(std::get<2>((*rows)[1]), std::nullopt);
}

TEST(Database, CachedStatementsCanBeNestedAndReused) {
  ScratchDir dir;
  auto db = open_database(dir / "t.db");
  ASSERT_TRUE(db);
  test::exec(*db, "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3);");
  auto conn = db->lock();
  const char* sql = "SELECT n FROM t WHERE n >= ?1 ORDER BY n";
  auto outer = conn.prepare_cached(sql);
  ASSERT_TRUE(outer);
  // The outer copy starts at 2 and the inner one at 1, so a shared statement would show up as
  // wrong values or a wrong number of rows.
  outer->bind(1, 2);
  std::vector<std::int64_t> seen;
  while (outer->step().value()) {
    // The same text while the first copy is still running gets a copy of its own.
    auto inner = conn.query_all(
        sql, [](const Statement& s) { return s.get_i64(0); }, 1);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->size(), 3u);
    seen.push_back(outer->get_i64(0));
  }
  // The outer run still yields 2 and 3, so the inner runs neither rewound it nor changed its
  // binding.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 3}));
  // A failed step leaves the cached statement usable for the next caller.
  EXPECT_FALSE(conn.execute("INSERT INTO t VALUES (?1 / 0 + json('x'))", 1));
  EXPECT_EQ(conn.execute("INSERT INTO t VALUES (?1)", 4).value(), 1);
  EXPECT_EQ(conn.execute("INSERT INTO t VALUES (?1)", 5).value(), 1);
}

TEST(Database, TheLockIsExclusiveAcrossThreads) {
  ScratchDir dir;
  auto shared = new_shared_database(open_database(dir / "t.db").value());
  auto held = shared->lock();
  bool other_got_it = true;
  // The attempt is made on another thread because the rule against locking twice applies per
  // thread. Joining before the flag is read avoids a race.
  std::thread([&] { other_got_it = shared->try_lock().has_value(); }).join();
  EXPECT_FALSE(other_got_it);
  { auto moved = std::move(held); }
  // Moving the guard carried the lock along, and the end of the moved guard's block released it.
  std::thread([&] { other_got_it = shared->try_lock().has_value(); }).join();
  EXPECT_TRUE(other_got_it);
}

TEST(DatabaseDeathTest, LockingTwiceOnOneThreadAbortsInsteadOfHanging) {
  // The threadsafe style runs the test program afresh for the dying statement instead of
  // continuing in a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  auto db = open_database(dir / "t.db").value();
  // The empty pattern accepts any error output; only the death itself is checked.
  EXPECT_DEATH(
      {
        auto first = db.lock();
        auto second = db.lock();
      },
      "");
}

TEST(Database, AnExceptionUnderTheLockRollsBackAndReleases) {
  ScratchDir dir;
  auto db = open_database(dir / "t.db").value();
  test::exec(db, "CREATE TABLE t (n INTEGER);");
  try {
    auto conn = db.lock();
    auto tx = conn.transaction(TxMode::Immediate).value();
    ASSERT_TRUE(tx.execute("INSERT INTO t VALUES (1)"));
    // Unwinding destroys the transaction before the connection, so the rollback still happens
    // under the lock.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // Also proves that the lock was released, since the helper would abort if this thread still held
  // it.
  EXPECT_EQ(test::count(db, "SELECT COUNT(*) FROM t"), 0);
}

}  // namespace
}  // namespace qv::db
