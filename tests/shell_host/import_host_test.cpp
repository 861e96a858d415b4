// Folder imports through qv-test-host, the real back end in its own process: two imports of one
// folder at once, and a host killed with SIGKILL in the middle of one and started again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/child_output.h"
#include "common/library_checks.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_host.h"
#include "db/database.h"
#include "platform/process.h"
#include "support/unique_fd.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScratchDir;

using Host = test::TestHost;

// The library as it is on disk, opened beside the host (or after it died).
void expect_sound(const fs::path& db_file) {
  auto db = db::open_database(db_file);
  ASSERT_TRUE(db) << format_app_error(db.error());
  test::expect_consistent(*db, db_file);
}

std::int64_t asset_count(const fs::path& db_file) {
  return std::stoll(test::run_sqlite(db_file, "SELECT COUNT(*) FROM assets;"));
}

// `count` photos of camera size with distinct bytes, plus a byte-identical copy of the first.
fs::path photo_folder(const fs::path& dir, int count) {
  for (int i = 0; i < count; ++i) {
    test::write_photo(dir / fmt::format("roll-{}", i % 3) / fmt::format("IMG_{:03d}.jpg", i), 2400,
                      1600, i);
  }
  test::write_file(dir / "copy.jpg", test::read_file(dir / "roll-0" / "IMG_000.jpg"));
  return dir;
}

TEST(ImportHostTest, TwoImportsOfOneFolderAtOnceMakeEachPictureOnce) {
  ScratchDir dir;
  const fs::path folder = photo_folder(dir / "in", 16);
  Host host(dir.path());
  auto a = host.start_invoke("import_folder", {{"path", folder.string()}});
  auto b = host.start_invoke("import_folder", {{"path", folder.string()}});
  const json first = Host::reply_of(a);
  const json second = Host::reply_of(b);
  // The reply is the number of files imported, the copy included.
  EXPECT_EQ(first, 17);
  EXPECT_EQ(second, 17);

  const fs::path db = test::library_db(host);
  EXPECT_EQ(asset_count(db), 16);
  expect_sound(db);
}

// Waits, with a generous bound, until `events` files arrived in `folder` (created or moved in).
bool wait_for_files(const fs::path& folder, int events) {
  UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  if (!watch.valid() ||
      ::inotify_add_watch(watch.get(), folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    return false;
  }
  alignas(inotify_event) char buf[4096];
  for (int seen = 0; seen < events;) {
    pollfd p{watch.get(), POLLIN, 0};
    if (::poll(&p, 1, 120'000) <= 0) return false;
    const ssize_t n = ::read(watch.get(), buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      ++seen;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return true;
}

TEST(ImportHostTest, KilledInTheMiddleOfAnImportThenImportedAgain) {
  ScratchDir dir;
  const fs::path folder = photo_folder(dir / "in", 40);
  fs::path db;
  fs::path inbox;
  {
    Host host(dir.path());
    db = test::library_db(host);
    // One file first: it shows where new files go, so that folder can be watched.
    const json one = host.invoke("import_files", {{"sources", {(folder / "copy.jpg").string()}}});
    ASSERT_EQ(one.size(), 1u) << one;
    inbox = fs::path(one[0]["store_path"].get<std::string>()).parent_path();

    auto call = host.start_invoke("import_folder", {{"path", folder.string()}});
    ASSERT_TRUE(wait_for_files(inbox, 16)) << "the import never got going";
    ::kill(host.pid(), SIGKILL);
    call.wait();
  }
  const std::int64_t after_kill = asset_count(db);
  EXPECT_GT(after_kill, 2);
  EXPECT_LT(after_kill, 40) << "killed in the middle, not after the end";
  expect_sound(db);

  Host again(dir.path());
  const json all = again.invoke("import_folder", {{"path", folder.string()}});
  EXPECT_EQ(all, 41) << again.output();
  EXPECT_EQ(asset_count(db), 40) << "the set is complete, nothing twice";
  expect_sound(db);
}

bool maps_libvips(pid_t pid) {
  return test::read_file("/proc/" + std::to_string(pid) + "/maps").find("/libvips.so") !=
         std::string::npos;
}

// The first screen needs no picture library: the back end starts without libvips and loads it
// for the first picture it reads, which then imports as before.
TEST(ImportHostTest, ThePictureLibraryIsLoadedAtTheFirstPicture) {
  ScratchDir dir;
  const fs::path folder = photo_folder(dir / "in", 2);
  Host host(dir.path());
  EXPECT_EQ(host.invoke("count_assets", {{"projectId", nullptr}}), 0);
  EXPECT_FALSE(maps_libvips(host.pid()));
  EXPECT_EQ(host.invoke("import_folder", {{"path", folder.string()}}), 3);
  EXPECT_TRUE(maps_libvips(host.pid()));
  EXPECT_EQ(asset_count(test::library_db(host)), 2);
  EXPECT_EQ(std::stoll(test::run_sqlite(test::library_db(host),
                                        "SELECT COUNT(*) FROM assets WHERE phash IS NOT NULL "
                                        "AND thumb_path IS NOT NULL;")),
            2);
}

}  // namespace
}  // namespace qv::shell
