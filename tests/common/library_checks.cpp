/*
 * Checks a library from two sides: row by row through the program's own database handle, and as a
 * database file through a separate sqlite3 process. The rows are read first, then each is held
 * against its file, its digest and its thumbnail, and the shell's checks come last. A sqlite3
 * program must be available to start.
 */
#include "common/library_checks.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "common/scratch_dir.h"
#include "media/image.h"
#include "media/thumbnail.h"
#include "platform/process.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

struct StoredRow {
  std::string id, store_path;
  std::optional<std::string> thumb_path;
  std::int64_t size = 0, width = 0, height = 0;
};

// Copies the rows out so that the connection is not held during the hashing, decoding and shell
// runs that follow. A failed query is recorded as a test failure and gives an empty list.
std::vector<StoredRow> stored_rows(db::Database& db) {
  auto conn = db.lock();
  auto rows = conn.query_all("SELECT id, store_path, thumb_path, size, width, height FROM assets",
                             [](const db::Statement& s) {
                               return StoredRow{s.get_text(0), s.get_text(1), s.get_opt_text(2),
                                                s.get_i64(3),  s.get_i64(4),  s.get_i64(5)};
                             });
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<StoredRow>{};
}

std::string sha256_of(const fs::path& file) {
  const std::string bytes = read_file(file);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // These are raw bytes, not hex, good enough as a set key. The length is passed because a digest
  // may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

std::string run_sqlite(const fs::path& db, const std::string& sql) {
  platform::ProcessOptions o;
  o.program = "sqlite3";
  // The program under test may be writing (a background task after an import): wait for its
  // lock as the program's own connections do instead of failing at once with "locked".
  o.args = {"-cmd", ".timeout 60000", db.string(), sql};
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  platform::RunLimits limits;
  limits.timeout = std::chrono::seconds(90);  // beyond the lock wait: only a hang ends it
  auto r = platform::run_process(o, limits);
  // An empty `r` means the run itself gave an error, which is then shown; otherwise the shell's
  // own error output explains a failed exit.
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : format_app_error(r.error()));
  return r ? r->out : "";
}

void expect_consistent(db::Database& db, const fs::path& library_db) {
  std::set<std::string> digests;
  for (const auto& row : stored_rows(db)) {
    SCOPED_TRACE(row.id);
    ASSERT_TRUE(fs::is_regular_file(row.store_path)) << "a row without its file";
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(row.store_path)), row.size);
    EXPECT_TRUE(digests.insert(sha256_of(row.store_path)).second) << "the same bytes twice";
    if (row.store_path.ends_with(".svg")) continue;
    ASSERT_TRUE(row.thumb_path);
    auto thumb = media::decode_image_file(*row.thumb_path);
    ASSERT_TRUE(thumb) << "recorded thumbnail does not decode: " << format_app_error(thumb.error());
    // The expected size comes from the recorded width and height, so wrong dimensions in the row
    // show up here too. The extra parentheses keep the comma inside the braces from splitting the
    // macro's arguments.
    EXPECT_EQ((media::ThumbnailSize{thumb->width(), thumb->height()}),
              media::thumbnail_size(static_cast<uint32_t>(row.width),
                                    static_cast<uint32_t>(row.height), 480));
  }
  EXPECT_EQ(run_sqlite(library_db, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(run_sqlite(library_db, "PRAGMA foreign_key_check;"), "");
}

}  // namespace qv::test
