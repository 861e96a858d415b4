/*
 * Runs one-row SELECT statements on a scratch database and compares what the typed column readers
 * give for SQLite's storage classes, then checks how columns are found by name. The reader results
 * pass through shown, which turns values, absent optionals and errors into strings, so one table
 * can hold expectations of all three sorts. The connection taken with lock() stays alive for the
 * whole test, as the statements are prepared on it.
 */
#include "db/row_read.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/database.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

using test::ScratchDir;

// The value read, "none" for an absent optional, or the error's display text.
template <class T>
std::string shown(const Result<T>& r) {
  if (!r) return format_app_error(r.error());
  // Only the optional readers give a value with has_value(), so this compile-time test lets one
  // template serve required and optional readers alike.
  if constexpr (requires { r->has_value(); }) {
    if (!r->has_value()) return "none";
    return fmt::format("{}", **r);
  } else {
    return fmt::format("{}", *r);
  }
}

using Reader = std::function<std::string(const Statement&)>;
// The cases point at these readers, so they live at namespace scope. Each reads column 0, the only
// column the statements select.
const Reader kText = [](const Statement& st) { return shown(read_text(st, 0)); };
const Reader kOptText = [](const Statement& st) { return shown(read_opt_text(st, 0)); };
const Reader kI64 = [](const Statement& st) { return shown(read_i64(st, 0)); };
const Reader kOptI64 = [](const Statement& st) { return shown(read_opt_i64(st, 0)); };
const Reader kReal = [](const Statement& st) { return shown(read_real(st, 0)); };
const Reader kOptReal = [](const Statement& st) { return shown(read_opt_real(st, 0)); };

TEST(RowRead, EachReaderTakesOnlyItsStorageClassAndUtf8Text) {
  ScratchDir dir;
  auto db = open_database(dir / "r.db");
  ASSERT_TRUE(db);
  auto conn = db->lock();
  struct Case {
    const char* value;
    const Reader* reader;
    std::string shown;
  };
  // The value is pasted into the statement as SQL, so the literal picks the storage class: 7.0 is
  // Real and the integer reader refuses it although it is whole, and x'41ff' cast to Text starts
  // with a valid byte but fails on the second.
  const Case cases[] = {
      {"'收集箱'", &kText, "收集箱"},
      {"''", &kText, ""},
      {"NULL", &kText, "db: Invalid column type Null at index: 0, name: v"},
      {"NULL", &kOptText, "none"},
      {"5", &kOptText, "db: Invalid column type Integer at index: 0, name: v"},
      {"x'41'", &kOptText, "db: Invalid column type Blob at index: 0, name: v"},
      {"CAST(x'41ff' AS TEXT)", &kText,
       "db: Conversion error from type Text at index: 0, invalid utf-8"},
      {"CAST(x'ff' AS TEXT)", &kOptText,
       "db: Conversion error from type Text at index: 0, invalid utf-8"},
      {"-7", &kI64, "-7"},
      {"7.0", &kI64, "db: Invalid column type Real at index: 0, name: v"},
      {"'7'", &kOptI64, "db: Invalid column type Text at index: 0, name: v"},
      {"NULL", &kOptI64, "none"},
      {"NULL", &kI64, "db: Invalid column type Null at index: 0, name: v"},
      {"3", &kReal, "3"},  // an integer is a number too
      {"2.5", &kOptReal, "2.5"},
      {"'2.5'", &kOptReal, "db: Invalid column type Text at index: 0, name: v"},
      {"NULL", &kReal, "db: Invalid column type Null at index: 0, name: v"},
  };
  for (const auto& c : cases) {
    const std::string sql = std::string("SELECT ") + c.value + " AS v";
    auto st = conn.prepare(sql);
    ASSERT_TRUE(st) << sql;
    ASSERT_TRUE(*st->step()) << sql;
    EXPECT_EQ((*c.reader)(*st), c.shown) << sql;
  }
}

TEST(RowRead, ColumnsAreFoundByNameIgnoringAsciiCase) {
  ScratchDir dir;
  auto db = open_database(dir / "r.db");
  ASSERT_TRUE(db);
  auto conn = db->lock();
  auto st = conn.prepare("SELECT 1 AS Alpha, 2 AS alpha, 3 AS beta_x");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(column_index(*st, "ALPHA"), 0);  // the first match wins
  EXPECT_EQ(column_index(*st, "beta_x"), 2);
  EXPECT_EQ(column_index(*st, "beta"), -1);  // a prefix is not a name
  EXPECT_EQ(column_index(*st, "beta_xy"), -1);
  EXPECT_EQ(*require_column(*st, "Beta_X"), 2);
  auto missing = require_column(*st, "gamma");
  // column_index reports an unknown name as -1, while require_column turns it into an error that
  // carries the name asked for.
  ASSERT_FALSE(missing);
  EXPECT_EQ(format_app_error(missing.error()), "db: Invalid column name: gamma");
}

}  // namespace
}  // namespace qv::db
