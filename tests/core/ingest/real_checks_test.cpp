// Checks against real files: Debian's wallpaper pictures, and a process killed in the middle of
// a large ingest.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include "common/build_paths.h"
#include "common/library_checks.h"
#include "core/assets/ingest.h"
#include "core/ingest/library_fixture.h"
#include "db/migrations.h"
#include "media/image.h"
#include "media/thumbnail.h"
#include "media/tools.h"
#include "platform/process.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using core::assets::Asset;

constexpr char kWallpapers[] = "/usr/share/desktop-base";
constexpr char kCrashChildEnv[] = "QV_INGEST_CRASH_CHILD_DIR";

class RealFilesTest : public LibraryTest {};

TEST_F(RealFilesTest, DebianWallpapersIngestWithDuplicatesSkipped) {
  if (!fs::is_directory(kWallpapers)) GTEST_SKIP() << "desktop-base is not installed";
  const auto files = core::assets::collect_import_files(kWallpapers);
  ASSERT_GT(files.size(), 10u);
  std::set<std::string> contents;
  for (const auto& f : files) contents.insert(read_file(f));

  const auto assets = core::assets::ingest_paths(paths, nullptr, *db, kWallpapers);
  EXPECT_EQ(assets.size(), files.size()) << "every real picture decodes";
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), static_cast<std::int64_t>(contents.size()))
      << "byte-identical files become one asset";
  EXPECT_EQ(files_under(paths.images_dir).size(), contents.size());

  // The SVG wallpapers are stored as their own thumbnails.
  int svgs = 0;
  for (const auto& e : fs::recursive_directory_iterator(kWallpapers)) {
    if (e.path().extension() != ".svg" || !e.is_regular_file() || ++svgs > 5) continue;
    auto a = core::assets::ingest_file(paths, nullptr, *db, e.path(), false);
    ASSERT_TRUE(a) << format_app_error(a.error());
    EXPECT_EQ(a->thumb_path, a->store_path);
  }
  db.reset();  // close before the shell looks at the file
  auto reopened = db::open_database(paths.db_path);
  ASSERT_TRUE(reopened);
  expect_consistent(*reopened, paths.db_path);
}

// Runs only as the child of the crash test: ingests every picture of the folder it is given,
// saying "ok" after each, until it is killed.
TEST(IngestCrashChild, IngestsUntilKilled) {
  const char* dir = std::getenv(kCrashChildEnv);
  if (dir == nullptr) GTEST_SKIP() << "started by IngestCrash only";
  media::set_helper_executable(QV_DESKTOP_BIN);
  auto paths = core::assets::create_library_paths(fs::path(dir) / "lib");
  ASSERT_TRUE(paths);
  auto opened = db::open_database(paths->db_path);
  ASSERT_TRUE(opened);
  for (const auto& f : core::assets::collect_import_files(fs::path(dir) / "in")) {
    auto a = core::assets::ingest_file(*paths, nullptr, *opened, f, false);
    ASSERT_TRUE(a) << format_app_error(a.error());
    std::cout << "ok" << std::endl;
  }
}

class IngestCrash : public LibraryTest {
 protected:
  // Starts the child and kills it with SIGKILL after `after` ingests were reported (or lets it
  // finish when it has fewer files left). Returns how many it reported.
  int run_child_and_kill(int after) {
    platform::ProcessOptions o;
    auto self = platform::current_executable();
    EXPECT_TRUE(self);
    o.program = *self;
    o.args = {"--gtest_filter=IngestCrashChild.IngestsUntilKilled"};
    o.env[kCrashChildEnv] = scratch.path().string();
    o.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::ChildProcess::spawn(o);
    EXPECT_TRUE(child);
    if (!child) return 0;
    int reported = 0;
    std::string pending;
    while (reported < after) {
      pollfd p{child->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 120'000) <= 0) break;  // generous bound: a wedged child fails below
      char buf[256];
      const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;  // the child finished
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto pos = pending.find("ok\n"); pos != std::string::npos; pos = pending.find("ok\n")) {
        ++reported;
        pending.erase(0, pos + 3);
      }
    }
    ::kill(child->pid(), SIGKILL);
    auto st = child->wait();
    EXPECT_TRUE(st);
    return reported;
  }
};

TEST_F(IngestCrash, KilledMidIngestLeavesNoRowWithoutFileAndNoPartialThumbnail) {
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i) {
    write_photo(scratch / "in" / ("p" + std::to_string(i) + ".jpg"), 1600, 1200, i);
  }
  db.reset();  // the children own the database while they run

  // Kill at several points, each restart carrying on where the last one stopped.
  for (int after : {3, 5, 7}) run_child_and_kill(after);
  {
    auto opened = db::open_database(paths.db_path);
    ASSERT_TRUE(opened);
    expect_consistent(*opened, paths.db_path);
  }
  // A final run to the end: every file becomes exactly one asset.
  run_child_and_kill(kFiles + 1);
  auto opened = db::open_database(paths.db_path);
  ASSERT_TRUE(opened);
  expect_consistent(*opened, paths.db_path);
  EXPECT_EQ(test::count(*opened, "SELECT COUNT(*) FROM assets"), kFiles);
}

}  // namespace
}  // namespace qv::test
