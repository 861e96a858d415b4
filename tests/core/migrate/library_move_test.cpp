// The library root move on real libraries: refusals, the copy with its progress, the database
// snapshot and the read-only switch, the exact rewrite of stored paths, files the move did not
// write, and the start-up adoption that removes the old library only after a completed move.
#include "core/migrate/library_move.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "db/search_index_rows.h"
#include "support/files.h"

namespace qv::core::migrate {
namespace {
namespace fs = std::filesystem;

// An unreadable file yields "<missing>", so a comparison with expected content fails and shows the
// reason.
std::string read(const fs::path& p) { return files::read_file_bytes(p).value_or("<missing>"); }

// Keeps each progress event as "stage done/total", for example "copy 50/121". The sink holds a
// pointer to the recorder, so the recorder must outlive the move that uses it.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  MigrateProgressSink sink() {
    return [this](const MigrateProgress& p) {
      std::lock_guard lock(mu);
      seen.push_back(p.stage + " " + std::to_string(p.done) + "/" + std::to_string(p.total));
    };
  }
};

std::int64_t count_in(const fs::path& db_file, const std::string& sql) {
  auto db = db::open_database(db_file);
  EXPECT_TRUE(db.has_value());
  return test::count(*db, sql);
}

// Opens a connection of its own on the file, so a test sees what the move left on disk and not the
// state of the library's open connection.
std::string text_in(const fs::path& db_file, const std::string& sql) {
  auto db = db::open_database(db_file);
  EXPECT_TRUE(db.has_value());
  return test::text(*db, sql);
}

// The pause hook runs a test's action at one named point, once.
std::function<void(std::string_view)> g_at_point;
// The hook gets this plain function; the test's capturing action is reached through g_at_point.
void run_at_point(std::string_view point) {
  if (g_at_point) g_at_point(point);
}
// Installs the action for the lifetime of the object. There is one global slot, so only one
// PointAction may exist at a time: a second would replace the first and clear the hook when it
// ends. Actions capture locals by reference, so declare it after the things its action uses.
struct PointAction {
  PointAction(std::string point, std::function<void()> action) {
    // The flag lives inside the stored closure, which is why the lambda is mutable. It is set
    // before the action runs, so reaching the same point again does not repeat the action.
    g_at_point = [point, action, done = false](std::string_view p) mutable {
      if (done || p != point) return;
      done = true;
      action();
    };
    detail::migrate_pauses.set(&run_at_point);
  }
  ~PointAction() {
    // The hook is taken out before the action is dropped, the reverse of the set-up order, so no
    // later move runs an action whose captured locals are gone.
    detail::migrate_pauses.set(nullptr);
    g_at_point = nullptr;
  }
};

TEST(LibraryMove, RefusesSameNestedOccupiedAndEmptyTargetsAndChangesNothing) {
  test::TestLibrary lib;
  const fs::path root = lib.root();
  const fs::path scratch = lib.dir().path();
  // A second spelling of the root: text comparison alone would take the alias for a different
  // folder.
  fs::create_directory_symlink(root, scratch / "alias");
  // The content is no real database; the presence of a file named library.db is enough for the
  // refusal.
  test::write_file(scratch / "taken" / "library.db", "x");
  // Same-folder targets are tried plain, with a trailing slash and through the link. "alias/inner"
  // does not exist yet, but its parent resolves to the root, so it counts as nested. The scratch
  // folder is the opposite case, a parent of the root.
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {root.string(), "新位置与当前素材库相同"},
      {root.string() + "/", "新位置与当前素材库相同"},
      {(scratch / "alias").string(), "新位置与当前素材库相同"},
      {(root / "sub").string(), "新位置不能是当前素材库的子目录或父目录"},
      {scratch.string(), "新位置不能是当前素材库的子目录或父目录"},
      {(scratch / "alias" / "inner").string(), "新位置不能是当前素材库的子目录或父目录"},
      {(scratch / "taken").string(), "目标目录已包含素材库（library.db 已存在）"},
      {"", "io: cannot make an empty path absolute"},
  };
  for (const auto& c : cases) {
    auto r = migrate_library(lib.db(), lib.paths(), c.target, {});
    ASSERT_FALSE(r.has_value()) << c.target;
    EXPECT_EQ(format_app_error(r.error()), c.error) << c.target;
  }
  // The nested target was refused before its folder was created, so the live library gains no
  // stray directory.
  EXPECT_FALSE(fs::exists(root / "sub"));
  // The library stays writable after a refusal.
  lib.exec("INSERT INTO tags (id, name) VALUES ('t1', 'still writable')");
  // A sibling whose name only begins like the root's is another folder.
  auto ok = migrate_library(lib.db(), lib.paths(), root.string() + "2", {});
  EXPECT_TRUE(ok.has_value()) << format_app_error(ok.error());
}

TEST(LibraryMove, CopiesFoldersAndDatabaseAndRewritesOnlyExactPrefixes) {
  test::TestLibrary lib;
  const fs::path old_root = lib.root();
  const fs::path images = lib.paths().images_dir;
  const fs::path thumbs = lib.paths().thumbnails_dir;
  for (int i = 0; i < 120; ++i)
    test::write_file(images / "batch" / (std::to_string(i) + ".png"), "p");
  test::write_file(old_root / "video-replication" / "store.json", "{}");
  lib.add_asset("a1");
  // "images2" begins with the text "images" but is another folder, so paths in it must come
  // through unchanged.
  const std::string sibling = (old_root / "images2" / "x.png").string();
  lib.add_asset_row({.id = "a2", .store_path = sibling});
  // The folder itself, with nothing after it, is an exact match and must be rewritten too.
  lib.add_asset_row({.id = "a3", .store_path = images.string()});
  // The same kind of path is placed as a value, as a member name and inside a list, because only
  // string values are to be rewritten, at any of these depths.
  nlohmann::json payload = {{"file", (images / "a1.png").string()},
                            {(images / "key.png").string(), "value"},
                            {"list", {(thumbs / "t.jpg").string(), sibling}}};
  test::exec(lib.db(),
             "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('n1','a1','x','" +
                 payload.dump() + "')");

  Recorder events;
  const fs::path target = lib.dir() / "moved" / "library";
  auto r = migrate_library(lib.db(), lib.paths(), target.string(), events.sink());
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
  EXPECT_EQ(*r, target.string());

  // 121 image files (the batch and a1): stage starts, every 50th file and the last; no layers.
  const std::vector<std::string> expected = {
      "images 0/0", "copy 50/121",           "copy 100/121", "copy 121/121", "thumbnails 0/0",
      "copy 1/1",   "video-replication 0/0", "copy 1/1",     "db 0/0"};
  // The whole sequence is compared, so order matters. The "0/0" events mark the start of a stage,
  // and each folder counts its files from the beginning. Nothing follows "db 0/0": the work after
  // the snapshot reports no progress.
  EXPECT_EQ(events.seen, expected);
  EXPECT_EQ(read(target / "images" / "batch" / "119.png"), "p");
  EXPECT_EQ(read(target / "video-replication" / "store.json"), "{}");
  EXPECT_FALSE(fs::exists(target / "layers"));

  const fs::path new_db = target / "library.db";
  EXPECT_EQ(text_in(new_db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(text_in(new_db, "SELECT store_path FROM assets WHERE id='a1'"),
            (target / "images" / "a1.png").string());
  // Only the folder is compared, since the test library picks the name of the thumbnail below it.
  EXPECT_TRUE(text_in(new_db, "SELECT thumb_path FROM assets WHERE id='a1'")
                  .starts_with((target / "thumbnails").string() + "/"));
  EXPECT_EQ(text_in(new_db, "SELECT store_path FROM assets WHERE id='a2'"), sibling);
  EXPECT_EQ(text_in(new_db, "SELECT store_path FROM assets WHERE id='a3'"),
            (target / "images").string());
  const auto moved = nlohmann::json::parse(text_in(new_db, "SELECT payload FROM analyses"));
  EXPECT_EQ(moved["file"], (target / "images" / "a1.png").string());
  EXPECT_TRUE(moved.contains((images / "key.png").string())) << "member names stay";
  EXPECT_EQ(moved["list"][0], (target / "thumbnails" / "t.jpg").string());
  EXPECT_EQ(moved["list"][1], sibling);

  // The old library is untouched and, until the program restarts, read-only.
  EXPECT_EQ(lib.text("SELECT store_path FROM assets WHERE id='a1'"), (images / "a1.png").string());
  // exec_error gives the error text, so a non-empty result means the write was refused. A row
  // written now would be missing from the snapshot and lost after the switch to the new root.
  EXPECT_NE(lib.exec_error("INSERT INTO tags (id, name) VALUES ('t', 'late')"), "");
  // The start-up adoption compares this recorded old root with the data directory before it
  // removes anything.
  EXPECT_EQ(read(target / kLibraryMoveMarker).find(old_root.string()) != std::string::npos, true);
  // The finished database must be the only one left: no file whose name begins with ".library.db"
  // may stay beside it.
  for (const auto& e : fs::directory_iterator(target)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".library.db")) << e.path();
  }

  // A second move into the same target is refused by its library.db.
  ASSERT_TRUE(abandon_library_move(lib.db(), target).has_value());
  // The first move was given up just before, so the occupied target is the reason for this
  // refusal. A move that is still pending is refused with another message, as the next test shows.
  // Giving up also left the copied library.db in place.
  auto again = migrate_library(lib.db(), lib.paths(), target.string(), {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(format_app_error(again.error()), "目标目录已包含素材库（library.db 已存在）");
}

TEST(LibraryMove, ASecondMoveBeforeTheRestartIsRefusedAndTouchesNothing) {
  test::TestLibrary lib;
  lib.add_asset("a1");
  const fs::path first = lib.dir() / "first";
  ASSERT_TRUE(migrate_library(lib.db(), lib.paths(), first.string(), {}).has_value());

  fs::create_directories(lib.dir() / "empty");
  // One target does not exist and one is an empty folder. The refusal must come before any folder
  // is created, file copied or progress sent, so both must look the same afterwards.
  for (const fs::path& target : {lib.dir() / "absent", lib.dir() / "empty"}) {
    Recorder events;
    const bool existed = fs::exists(target);
    auto r = migrate_library(lib.db(), lib.paths(), target.string(), events.sink());
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_EQ(format_app_error(r.error()), "已有待迁移计划，请先取消或重启完成") << target;
    EXPECT_TRUE(events.seen.empty()) << target;
    EXPECT_EQ(fs::exists(target), existed) << target;
    if (existed) EXPECT_TRUE(fs::is_empty(target)) << target;
  }

  // Once the first move is given up (its root could not be recorded), moving is allowed again.
  ASSERT_TRUE(abandon_library_move(lib.db(), first).has_value());
  // "absent" was refused in the loop above; the same target now works, which shows that the
  // pending move was the only obstacle.
  auto r = migrate_library(lib.db(), lib.paths(), (lib.dir() / "absent").string(), {});
  EXPECT_TRUE(r.has_value()) << format_app_error(r.error());
}

TEST(LibraryMove, NeverReplacesAFileItDidNotWrite) {
  test::TestLibrary lib;
  lib.add_asset("a1");
  const fs::path target = lib.dir() / "new";
  // Paths relative to the old root name the places in the target where the move will want to
  // write.
  const fs::path thumb = lib.thumb_path("a1").lexically_relative(lib.root());
  const fs::path image = lib.store_path("a1").lexically_relative(lib.root());
  test::write_file(target / thumb, "thumb of a1");  // equal: accepted
  test::write_file(target / image, "someone else's");
  auto r = migrate_library(lib.db(), lib.paths(), target.string(), {});
  ASSERT_FALSE(r.has_value());
  // The message names the target file in conflict, so the user can find it.
  EXPECT_EQ(format_app_error(r.error()),
            "目标已有不同内容，原目录保持不变：" + (target / image).string());
  EXPECT_EQ(read(target / image), "someone else's");
  EXPECT_FALSE(fs::exists(target / "library.db"));
  // A failed copy must not leave the library in the read-only state that a completed move sets.
  lib.exec("INSERT INTO tags (id, name) VALUES ('t1', 'writable')");

  fs::remove(target / image);
  // The retry goes into a target that already holds files. The equal thumbnail is accepted as it
  // stands, and with the stranger's image gone the copy can finish.
  auto ok = migrate_library(lib.db(), lib.paths(), target.string(), {});
  ASSERT_TRUE(ok.has_value()) << format_app_error(ok.error());
  EXPECT_EQ(read(target / image), "image of a1");
  EXPECT_EQ(read(target / thumb), "thumb of a1");
}

TEST(LibraryMove, CopiesAgainWhatChangedWhileTheFirstPassRan) {
  test::TestLibrary lib;
  lib.add_asset("a1");
  const fs::path images = lib.paths().images_dir;
  const fs::path target = lib.dir() / "new";
  // By this point the first pass has copied a1.png with its old content. The target copy is the
  // move's own file and may be replaced, unlike a stranger's. late.png was not there for the first
  // pass, so the later pass must look for new files as well as changed ones.
  PointAction at("snapshot-taken", [&] {
    test::write_file(images / "a1.png", "changed after the copy");
    test::write_file(images / "late.png", "appeared after the copy");
  });
  auto r = migrate_library(lib.db(), lib.paths(), target.string(), {});
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
  EXPECT_EQ(read(target / "images" / "a1.png"), "changed after the copy");
  EXPECT_EQ(read(target / "images" / "late.png"), "appeared after the copy");
}

TEST(LibraryMove, AFailureAfterTheSnapshotLetsTheLibraryWriteAgainAndLeavesNoDatabase) {
  test::TestLibrary lib;
  lib.add_asset("a1");
  const fs::path target = lib.dir() / "new";
  // The same name appears on both sides with different content after the first pass, so the
  // conflict is met only when the library is already read-only and the snapshot exists.
  PointAction at("snapshot-taken", [&] {
    test::write_file(lib.paths().images_dir / "late.png", "new in the library");
    test::write_file(target / "images" / "late.png", "a stranger's file");
  });
  auto r = migrate_library(lib.db(), lib.paths(), target.string(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(format_app_error(r.error()).starts_with("目标已有不同内容"));
  // The read-only switch has to be undone on this path, or the user could not write to the library
  // after a move that failed.
  lib.exec("INSERT INTO tags (id, name) VALUES ('t1', 'writable again')");
  EXPECT_FALSE(fs::exists(target / "library.db"));
  // A marker left here could later let adoption treat the failed move as completed and remove the
  // old library.
  EXPECT_FALSE(fs::exists(target / kLibraryMoveMarker));
  for (const auto& e : fs::directory_iterator(target)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".library.db")) << e.path();
  }
}

TEST(LibraryMove, RewriteMatchesBytesNotPatterns) {
  auto db = db::open_library_database(":memory:");
  ASSERT_TRUE(db.has_value());
  auto& d = **db;
  // The name contains "_" and "%", both wildcards in SQL LIKE, so a rewrite built on an unescaped
  // LIKE would also catch the neighbours below.
  const std::string old_root = "/data/Li_b%";
  struct Case {
    std::string stored;
    std::string expected;
  } cases[] = {
      {"/data/Li_b%/images/a.png", "/new/images/a.png"},
      {"/data/Li_b%/thumbnails/a/a.jpg", "/new/thumbnails/a/a.jpg"},
      {"/data/Li_b%/images", "/new/images"},
      {"/data/Lixb%/images/a.png", "/data/Lixb%/images/a.png"},      // "_" is no wildcard
      {"/data/Li_bXYZ/images/a.png", "/data/Li_bXYZ/images/a.png"},  // "%" neither
      {"/data/li_b%/images/a.png", "/data/li_b%/images/a.png"},      // case kept apart
      {"/data/Li_b%/images2/a.png", "/data/Li_b%/images2/a.png"},    // a "/" must follow
      {"/elsewhere/data/Li_b%/images/a.png", "/elsewhere/data/Li_b%/images/a.png"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Rows get the ids a0 to a7 in the order of the cases; the check further down counts again
    // from 0 to find them.
    test::exec(d, "INSERT INTO assets (id, name, ext, store_path, created_at) VALUES ('a" +
                      std::to_string(i++) + "', 'n', 'png', '" + c.stored + "', 1)");
  }
  auto conn = d.lock();
  auto n = rewrite_moved_library_paths(conn, old_root, "/new");
  ASSERT_TRUE(n.has_value()) << format_app_error(n.error());
  // The result counts changed rows: only the first three cases lie in images or thumbnails of the
  // old root. The other five must stay byte for byte.
  EXPECT_EQ(*n, 3);
  i = 0;
  for (const auto& c : cases) {
    auto got = conn.query_value<std::string>("SELECT store_path FROM assets WHERE id=?1",
                                             "a" + std::to_string(i++));
    EXPECT_EQ(got.value(), c.expected) << c.stored;
  }
}

TEST(LibraryMove, ProgressEveryFiftiethFileAndTheLast) {
  // With 120 files the last adds a report of its own; with 100 the last is also a fiftieth and is
  // reported once, not twice; with 3 only the last is reported.
  for (auto [total, expected] : std::vector<std::pair<int, std::vector<std::uint64_t>>>{
           {120, {50, 100, 120}}, {100, {50, 100}}, {3, {3}}}) {
    std::vector<std::uint64_t> seen;
    MigrateProgressSink sink = [&](const MigrateProgress& p) { seen.push_back(p.done); };
    for (int done = 1; done <= total; ++done) emit_migrate_progress(sink, "copy", done, total);
    EXPECT_EQ(seen, expected) << total;
  }
}

// ---- start-up adoption ----------------------------------------------------------------

struct Adoption : ::testing::Test {
  // Must stay the first member: the two paths below are built from it in declaration order.
  test::ScratchDir scratch;
  fs::path data_dir = scratch / "data";
  fs::path new_root = scratch / "library";
  // The old library is plain text files, since these tests ask whether files survive and not what
  // a database holds.
  void SetUp() override {
    test::write_file(data_dir / "images" / "old.png", "old");
    test::write_file(data_dir / "library.db", "old db");
  }
  // Writes the record a completed move leaves in its new root: where the library came from, and
  // that the old one has not yet been cleared away.
  void marker(const fs::path& at, const fs::path& from) {
    test::write_file(at / kLibraryMoveMarker,
                     nlohmann::json{{"old_root", from.string()}, {"adopted", false}}.dump());
  }
};

TEST_F(Adoption, RemovesTheOldLibraryOnlyAfterACompletedMoveFromTheDataDirectory) {
  test::TestLibrary lib(new_root);  // opened at the new root, as start-up opens it
  lib.add_asset_row({.id = "a1", .store_path = (data_dir / "images" / "old.png").string()});
  // No marker: a root typed into the settings.
  ASSERT_TRUE(adopt_configured_library_root(lib.db(), data_dir, new_root).has_value());
  // Without a marker nothing proves that the files were copied, so the data directory must be kept
  // even though the call succeeds.
  EXPECT_TRUE(fs::exists(data_dir / "library.db"));
  // A marker naming another folder.
  marker(new_root, scratch / "elsewhere");
  ASSERT_TRUE(adopt_configured_library_root(lib.db(), data_dir, new_root).has_value());
  EXPECT_TRUE(fs::exists(data_dir / "images" / "old.png"));

  // Now the marker names the data directory and is not yet adopted, the one combination that
  // allows removal.
  marker(new_root, data_dir);
  ASSERT_TRUE(adopt_configured_library_root(lib.db(), data_dir, new_root).has_value());
  EXPECT_FALSE(fs::exists(data_dir / "images"));
  EXPECT_FALSE(fs::exists(data_dir / "library.db"));
  // Adoption also rewrites rows that still point into the old folder. Only the stored text is
  // checked; no old.png was copied to the new root.
  EXPECT_EQ(lib.text("SELECT store_path FROM assets WHERE id='a1'"),
            (new_root / "images" / "old.png").string());
  // The marker stays and its flag changes. The space after the colon is part of the match, so this
  // check depends on the marker being written with indentation.
  EXPECT_NE(read(new_root / kLibraryMoveMarker).find("\"adopted\": true"), std::string::npos);

  // Later starts leave a new library in the data directory alone.
  test::write_file(data_dir / "library.db", "a newer library");
  // The marker still names the data directory, so the adopted flag is all that keeps this newer
  // library from being removed.
  ASSERT_TRUE(adopt_configured_library_root(lib.db(), data_dir, new_root).has_value());
  EXPECT_EQ(read(data_dir / "library.db"), "a newer library");
}

TEST_F(Adoption, NeverRemovesTheLiveLibraryWhenTheRootIsTheDataDirectory) {
  fs::create_directories(scratch / "links");
  fs::create_directory_symlink(data_dir, scratch / "links" / "data");
  // The marker matches the data directory and is not adopted, so only the comparison of the two
  // folders can stop the removal.
  marker(data_dir, data_dir);
  auto db = db::open_library_database(":memory:");
  ASSERT_TRUE(db.has_value());
  // Three spellings of one folder: plain, through a link, and with a trailing dot. Compared as
  // text, the last two would look like a new root, and the live library would be deleted as the
  // old one.
  for (const fs::path& root : {data_dir, scratch / "links" / "data", data_dir / "."}) {
    ASSERT_TRUE(adopt_configured_library_root(**db, data_dir, root).has_value());
    EXPECT_TRUE(fs::exists(data_dir / "images" / "old.png")) << root;
    EXPECT_TRUE(fs::exists(data_dir / "library.db")) << root;
  }
  // Nested either way is refused too.
  marker(data_dir / "images", data_dir);
  // Here the root lies inside the data directory, so removing the old images folder would remove
  // the root itself.
  ASSERT_TRUE(adopt_configured_library_root(**db, data_dir, data_dir / "images").has_value());
  EXPECT_TRUE(fs::exists(data_dir / "library.db"));
}

}  // namespace
}  // namespace qv::core::migrate

namespace qv::core::migrate {
namespace {

TEST(LibraryMove, ReferenceRecordsFollowTheirCopiedVideo) {
  test::TestLibrary lib;
  const fs::path records = lib.root() / "video-replication";
  const std::string id(32, 'a');
  const fs::path video = records / id / "source.mp4";
  test::write_file(video, "video bytes");
  // The record stores an absolute path inside a JSON file, which the rewrite of database rows does
  // not reach.
  const nlohmann::json record = {{"id", id},
                                 {"kind", "reference"},
                                 {"projectId", "p"},
                                 {"path", video.string()},
                                 {"hash", test::sha256_hex("video bytes")}};
  test::write_file(records / id / "record.json", record.dump(2));

  const fs::path target = lib.dir() / "moved";
  auto r = migrate_library(lib.db(), lib.paths(), target.string(), {});
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
  const auto moved = nlohmann::json::parse(read(target / "video-replication" / id / "record.json"));
  // The path follows the copy while the hash stays, because the video's bytes are the same in both
  // places.
  EXPECT_EQ(moved["path"], (target / "video-replication" / id / "source.mp4").string());
  EXPECT_EQ(moved["hash"], record["hash"]);
  // The old library keeps its own record as it was.
  EXPECT_EQ(nlohmann::json::parse(read(records / id / "record.json"))["path"], video.string());
}

}  // namespace
}  // namespace qv::core::migrate
