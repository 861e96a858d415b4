// Short SQL on a locked connection for setting up and checking a test's database.
#pragma once

#include <cstdint>
#include <string>

#include "db/database.h"

namespace qv::test {

// Runs a batch; fails the test (with the engine's text) on error.
void exec(db::Database& db, const std::string& sql);
// The display text of a failed batch, "" when it succeeds.
std::string exec_error(db::Database& db, const std::string& sql);
// The first column of the first row; fails the test and gives -1 on error.
std::int64_t count(db::Database& db, const std::string& sql);
// The first column of the first row as text, "<null>" for NULL; fails the test and gives
// "<error>" on error.
std::string text(db::Database& db, const std::string& sql);

}  // namespace qv::test
