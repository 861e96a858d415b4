// Checks of a library left by an ingest, a crash or a concurrent run: rows against their files
// and thumbnails, and the database file as the sqlite3 shell sees it.
#pragma once

#include <filesystem>
#include <string>

#include "db/database.h"

namespace qv::test {

// The output of the sqlite3 shell running `sql` on `db`; fails the test when the shell fails.
std::string run_sqlite(const std::filesystem::path& db, const std::string& sql);

// Every recorded file is there whole, no two rows hold the same bytes, every recorded thumbnail
// (SVG apart, its own thumbnail) is a complete JPEG of the right size, and the database passes
// integrity_check and foreign_key_check.
void expect_consistent(db::Database& db, const std::filesystem::path& library_db);

}  // namespace qv::test
