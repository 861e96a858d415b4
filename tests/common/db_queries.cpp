/*
 * Runs setup and check statements against a database the caller owns, holding its lock for one
 * statement or batch at a time and attaching the SQL to a reported failure.
 */
#include "common/db_queries.h"

#include <gtest/gtest.h>

#include <optional>

namespace qv::test {

void exec(db::Database& db, const std::string& sql) {
  auto conn = db.lock();
  auto r = conn.execute_batch(sql);
  ASSERT_TRUE(r) << format_app_error(r.error()) << "\n" << sql;
}

std::string exec_error(db::Database& db, const std::string& sql) {
  auto conn = db.lock();
  auto r = conn.execute_batch(sql);
  return r ? std::string() : format_app_error(r.error());
}

std::int64_t count(db::Database& db, const std::string& sql) {
  auto conn = db.lock();
  auto r = conn.query_value<std::int64_t>(sql);
  EXPECT_TRUE(r) << (r ? "" : format_app_error(r.error())) << "\n" << sql;
  return r.value_or(-1);
}

std::string text(db::Database& db, const std::string& sql) {
  auto conn = db.lock();
  // Reading into an optional keeps NULL apart from an empty string, which comes back as "".
  auto r = conn.query_value<std::optional<std::string>>(sql);
  EXPECT_TRUE(r) << (r ? "" : format_app_error(r.error())) << "\n" << sql;
  if (!r) return "<error>";
  return r->value_or("<null>");
}

}  // namespace qv::test
