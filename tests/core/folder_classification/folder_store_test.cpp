// The folder record store on real folders: the lock, saving and what a failed save keeps, the
// fallback to the application data for a folder we may not write, a write-protected medium, a
// ".quorvelle" leading elsewhere, and a writer killed in the middle of its saves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "common/child_output.h"
#include "common/faulty_file_env.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "core/file_workspace/moves.h"
#include "core/folder_classification/folder_label_edits.h"
#include "core/folder_classification/folder_record_store.h"
#include "core/folder_classification/folder_records.h"

namespace qv::core::folder_classification {
namespace {
namespace fs = std::filesystem;

// The closing advice of the message a second holder gets. It is checked apart from the start of
// that message, which carries the system's own error text.
constexpr std::string_view kLockTail =
    "。如上次异常退出，请确认所有设备均已停止分类后，移除 .quorvelle/classification.lock 再重试。";

// Taken from the file as it is now, so a record built with it matches the picture only until a
// test rewrites that picture.
std::string fingerprint(const fs::path& file) {
  return file_workspace::fingerprint_file(file).value();
}

// A folder with two pictures and one label that the first picture carries.
struct Folder {
  // The pictures have to be on disk before the record is built, because their fingerprints go into
  // it. The record is then written straight to its file, so the folder is already classified when
  // a store first opens it. p2 starts without labels, and the tests add its results later.
  explicit Folder(const fs::path& at) : path(at) {
    fs::create_directories(path / "sub");
    test::write_photo(path / "a.jpg", 16, 16, 1);
    test::write_photo(path / "sub" / "b.jpg", 16, 16, 2);
    Record r;
    r.labels.push_back(labels::Label{.id = "l", .name = "海报"});
    r.pictures.push_back(Picture{.id = "p1",
                                 .path = "a.jpg",
                                 .fingerprint = fingerprint(path / "a.jpg"),
                                 .tags = {{"l", "manual"}}});
    r.pictures.push_back(
        Picture{.id = "p2", .path = "sub/b.jpg", .fingerprint = fingerprint(path / "sub/b.jpg")});
    test::write_file(record_file(path), write_folder_record_text(r).value());
  }
  std::string record_text() const { return test::read_file(record_file(path)); }
  fs::path path;
};

// A refused open is reported here and comes back as null, so a test that goes on to use the store
// asserts first that it is set. `env` lets a test put its own file layer under the store.
std::unique_ptr<FolderRecordStore> open(const fs::path& folder, const fs::path& base,
                                        db::LibraryEnv env = {}) {
  auto store = prepare_folder_record_store(folder, base, env);
  EXPECT_TRUE(store.has_value()) << store.error();
  return store ? std::move(*store) : nullptr;
}

// The connection guard ends with the call, so the database is free again when the test goes on to
// save.
std::int64_t count(db::Database& db, const std::string& sql) {
  auto conn = db.lock();
  return conn.query_value<std::int64_t>(sql).value();
}

// ASSERT_TRUE leaves only this helper, not the test that called it; the failure is still recorded.
void exec(db::Database& db, const std::string& sql) {
  auto conn = db.lock();
  ASSERT_TRUE(conn.execute_batch(sql).has_value()) << sql;
}

// Follows one store from opening through a refused second holder and a save to its release. Up to
// the save the record file must stay byte for byte as it was.
TEST(FolderRecordStore, LoadsTheRecordLocksTheFolderAndSavesTheDatabaseBack) {
  test::ScratchDir dir;
  Folder folder(dir / "f");
  const std::string before = folder.record_text();
  auto store = open(folder.path, dir / "base");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->storage_root(), fs::canonical(folder.path));
  db::Database& db = *store->database();
  // Rows as the record says, and no presets besides them.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tags"), 1);
  // Both pictures are .jpg files, yet their rows are expected with ext 'png': the column does not
  // follow the file name.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM assets WHERE source='folder' AND ext='png'"), 2);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM asset_tags WHERE origin='manual'"), 1);
  EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);

  // The lock file holds its holder's token, 36 characters like a UUID in text form. By the token a
  // store can tell its own lock from one that somebody else put in its place.
  const std::string lock = test::read_file(folder.path / ".quorvelle" / "classification.lock");
  EXPECT_EQ(lock.size(), 36u);
  EXPECT_EQ(lock, store->token());
  EXPECT_EQ(test::names_in(folder.path / ".quorvelle"),
            (std::vector<std::string>{"classification.json", "classification.lock"}))
      << "the probe is gone";

  // A second holder is refused while the lock is there; the file is untouched by opening.
  auto second = prepare_folder_record_store(folder.path, dir / "base");
  ASSERT_FALSE(second.has_value());
  // Error 17 is EEXIST: the lock file being there is what refuses the second holder, even within
  // one process.
  EXPECT_TRUE(second.error().starts_with("无法取得文件夹写入锁：File exists (os error 17)"))
      << second.error();
  EXPECT_TRUE(second.error().ends_with(kLockTail));
  EXPECT_EQ(folder.record_text(), before);

  // p2 gets its first label and an observation. Together with p1's manual tag the label is now on
  // two pictures, so the saved count has to be 2.
  exec(db,
       "INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES('p2','l','local');"
       "INSERT INTO local_visual_observations VALUES('p2','m','d',5);");
  ASSERT_EQ(save_folder_record(*store, false), std::nullopt);
  auto saved = read_folder_record(folder.path);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->labels[0].count, 2);
  EXPECT_TRUE(saved->labels[0].has_examples);
  EXPECT_EQ(saved->pictures[1].tags, (std::vector<TagPair>{{"l", "local"}}));
  EXPECT_EQ(saved->pictures[1].observation, (Observation{"m", "d", 5}));
  // After a save that worked, the record held in memory is the one on disk, not the one read at
  // opening.
  EXPECT_EQ(store->record(), *saved);
  EXPECT_EQ(folder.record_text().back(), '}');

  // Dropping the store removes the lock; otherwise the open below would be refused like the second
  // holder. The store opened there is a temporary and is gone at the end of its statement.
  store.reset();
  EXPECT_FALSE(fs::exists(folder.path / ".quorvelle" / "classification.lock"));
  EXPECT_TRUE(open(folder.path, dir / "base"));
}

// Four faults stop a save at different points. After each one the file, the held record and the
// directory listing must be as before, and once the faults are gone the same store can still save.
TEST(FolderRecordStore, AFailedSaveKeepsFileAndHeldRecordAndALaterSaveWritesTheDatabase) {
  test::ScratchDir dir;
  Folder folder(dir / "f");
  // Declared before the store, which is given its address, so that it is destroyed after the
  // store.
  test::FaultyFileEnv faulty;
  auto store = open(folder.path, dir / "base", {.files = &faulty});
  ASSERT_TRUE(store);
  const std::string before = folder.record_text();
  const Record held = store->record();
  const fs::path lock = folder.path / ".quorvelle" / "classification.lock";
  // Makes the database differ from the file, so there is something to lose. The row has to outlast
  // the failed saves and reach the file with the last one.
  exec(*store->database(), "INSERT INTO local_tag_rejections VALUES('p2','l')");

  // The cases share one store and one folder, so `undo` has to take back just what `arrange` did;
  // a fault left behind would reach the next case and the final save.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string error;  // prefix
  } cases[] = {
      {"rename fails", [&] { faulty.fail_renames(EIO); }, [&] { faulty.heal(); },
       "保存失败，上一份分类记录已保留：Input/output error (os error 5)"},
      {"disk full", [&] { faulty.fail_writes_after(10, ENOSPC); }, [&] { faulty.heal(); },
       "No space left on device (os error 28)"},
      {"lock removed", [&] { fs::rename(lock, dir / "lock"); },
       [&] { fs::rename(dir / "lock", lock); }, "No such file or directory (os error 2)"},
      {"lock taken over",
       [&] {
         // A file still stands at the lock's path here, but with another token. Checking only that
         // the lock exists would let this save through.
         fs::rename(lock, dir / "lock");
         test::write_file(lock, "00000000-0000-4000-8000-000000000000");
       },
       [&] {
         fs::remove(lock);
         fs::rename(dir / "lock", lock);
       },
       "文件夹写入锁已失效"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto failed = save_folder_record(*store, true);
    // Undone before the checks, so that the listing below finds the original lock in place even
    // after the two cases that moved it away.
    c.undo();
    ASSERT_TRUE(failed.has_value()) << c.name;
    EXPECT_TRUE(failed->starts_with(c.error)) << c.name << ": " << *failed;
    EXPECT_EQ(folder.record_text(), before) << c.name;
    EXPECT_EQ(store->record(), held) << c.name;
    EXPECT_EQ(test::names_in(folder.path / ".quorvelle"),
              (std::vector<std::string>{"classification.json", "classification.lock"}))
        << c.name << ": no temporary stays";
  }
  EXPECT_EQ(count(*store->database(), "SELECT COUNT(*) FROM local_tag_rejections"), 1);
  ASSERT_EQ(save_folder_record(*store, true), std::nullopt);
  EXPECT_EQ(read_folder_record(folder.path)->pictures[1].rejected, std::vector<std::string>{"l"});

  // The store that lost its lock leaves the other holder's lock alone when dropped.
  test::write_file(lock, "00000000-0000-4000-8000-000000000000");
  store.reset();
  EXPECT_EQ(test::read_file(lock), "00000000-0000-4000-8000-000000000000");
}

// With `true`, a save compares the pictures that have new results with their recorded fingerprints
// and refuses as a whole if one has changed. With `false` it saves without looking at them.
TEST(FolderRecordStore, NewResultsOfAChangedPictureAreNotSaved) {
  test::ScratchDir dir;
  Folder folder(dir / "f");
  auto store = open(folder.path, dir / "base");
  ASSERT_TRUE(store);
  // From here on b.jpg no longer matches p2's fingerprint. The next save still passes, since p2
  // has nothing new in the database.
  test::write_photo(folder.path / "sub" / "b.jpg", 16, 16, 99);
  // p1 is unchanged in the database: its file is not looked at. p2 gets a result.
  ASSERT_EQ(save_folder_record(*store, true), std::nullopt);
  exec(*store->database(),
       "INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES('p2','l','local')");
  const std::string before = folder.record_text();
  EXPECT_EQ(save_folder_record(*store, true), "原图已变化，本轮新增结果未保存：sub/b.jpg");
  EXPECT_EQ(folder.record_text(), before);
  // A picture replaced by a link to a file elsewhere is changed too.
  test::write_photo(dir / "elsewhere.jpg", 16, 16, 2);
  fs::remove(folder.path / "sub" / "b.jpg");
  fs::create_symlink(dir / "elsewhere.jpg", folder.path / "sub" / "b.jpg");
  EXPECT_EQ(save_folder_record(*store, true), "原图已变化，本轮新增结果未保存：sub/b.jpg");
  // Label edits do not verify.
  EXPECT_EQ(save_folder_record(*store, false), std::nullopt);
}

TEST(FolderRecordStore, ExactlyTheCapIsWrittenAndOneByteMoreIsRefused) {
  test::ScratchDir dir;
  Folder folder(dir / "f");
  auto store = open(folder.path, dir / "base");
  ASSERT_TRUE(store);
  db::Database& db = *store->database();
  ASSERT_EQ(save_folder_record(*store, false), std::nullopt);
  // Measured after a save, so it is the size of the text the store itself writes, with the
  // description still empty. Each 'x' needs no escape and adds one byte: if the base were 600
  // bytes, a description of the cap less 600 would fill the file exactly.
  const std::size_t base_size = folder.record_text().size();
  auto set_description = [&](std::size_t n) {
    auto conn = db.lock();
    ASSERT_TRUE(conn.execute("UPDATE tags SET classification_description=?1", std::string(n, 'x')));
  };
  set_description(kMaxRecordBytes - base_size);
  ASSERT_EQ(save_folder_record(*store, false), std::nullopt);
  EXPECT_EQ(fs::file_size(record_file(folder.path)), kMaxRecordBytes);
  EXPECT_TRUE(read_folder_record(folder.path).has_value());
  // One byte over the cap. The refusal must come before the file is replaced, so the full-sized
  // record of the previous save is still there.
  set_description(kMaxRecordBytes - base_size + 1);
  EXPECT_EQ(save_folder_record(*store, false), "分类记录超过大小限制");
  EXPECT_EQ(fs::file_size(record_file(folder.path)), kMaxRecordBytes);
}

// Ways in which opening is refused before a store exists. None of them may leave a lock or a new
// directory behind, and a bad folder must not be answered by falling back to the application data.
TEST(FolderRecordStore, AQuorvelleLeadingOutsideIsRefusedAndNothingIsMadeThere) {
  test::ScratchDir dir;
  fs::create_directories(dir / "f");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "f" / ".quorvelle");
  auto store = prepare_folder_record_store(dir / "f", dir / "base");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), "无法保存分类数据：分类数据目录不能链接到目标文件夹之外");
  EXPECT_TRUE(test::names_in(dir / "outside").empty());
  EXPECT_FALSE(fs::exists(dir / "base"));

  test::write_file(dir / "file", "x");
  EXPECT_EQ(prepare_folder_record_store(dir / "file", dir / "base").error(), "请选择文件夹");
  // A damaged record is passed on and stays; no lock is taken.
  fs::create_directories(dir / "g" / ".quorvelle");
  test::write_file(record_file(dir / "g"),
                   R"({"version":2,"recursive":false,"labels":[],"pictures":[]})");
  EXPECT_EQ(prepare_folder_record_store(dir / "g", dir / "base").error(),
            "此文件夹分类版本不受支持，请升级应用");
  EXPECT_EQ(test::names_in(dir / "g" / ".quorvelle"),
            std::vector<std::string>{"classification.json"});
  // A record the reader takes but the database refuses (one label twice on a picture) gives the
  // database's text and leaves no lock behind.
  test::write_file(
      record_file(dir / "g"),
      write_folder_record_text(Record{.labels = {{.id = "l", .name = "x"}},
                                      .pictures = {{.id = "p",
                                                    .path = "a.png",
                                                    .fingerprint = "f",
                                                    .tags = {{"l", "manual"}, {"l", "local"}}}}})
          .value());
  // The lock is no obstacle to the next attempt, because it is given up when loading the rows
  // fails. Only the start is compared, as SQLite goes on to name the columns.
  EXPECT_TRUE(prepare_folder_record_store(dir / "g", dir / "base")
                  .error()
                  .starts_with("db: UNIQUE constraint failed"));
  EXPECT_EQ(test::names_in(dir / "g" / ".quorvelle"),
            std::vector<std::string>{"classification.json"});
}

// Runs `body` in a forked child and gives what it wrote to the pipe; the child's own test
// state is not shared, so it reports in text.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in void
  // functions.
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Stores that `body` opened as locals are destroyed when it returns, so their locks are
    // released before `_exit`, which itself runs no destructors.
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file, which comes only once no write end is open; that is why the parent
  // closes its own copy first. Waiting for the child before reading could hang both when the
  // output fills the pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

constexpr uid_t kNobody = 65534;

TEST(FolderRecordStore, AFolderWeMayNotWriteKeepsItsRecordInTheApplicationData) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // The scratch directory is opened to 0755 because the child, no longer root, has to pass through
  // it to reach the folder and the base.
  test::ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // Made while still root, so the child can read the folder but does not own it. Only the base is
  // handed over to the child's user.
  Folder folder(dir / "f");
  const fs::path base = dir / "data" / "folder-records";
  fs::create_directories(base);
  ASSERT_EQ(::chown(base.c_str(), kNobody, kNobody), 0);
  const fs::path canonical = fs::canonical(folder.path);
  const std::string before = folder.record_text();

  const std::string out = in_child([&]() -> std::string {
    // The group has to go first: once the user is no longer root, the process may not change its
    // group any more.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return "setuid failed";
    auto store = prepare_folder_record_store(folder.path, base);
    if (!store) return "open: " + store.error();
    if (store->get()
            ->database()
            ->lock()
            .execute("INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES('p2','l','local')")
            .has_value() == false) {
      return "insert failed";
    }
    if (auto failed = save_folder_record(**store, true)) return "save: " + *failed;
    // Empties the pointer inside the result and so drops the store with its lock. The second open
    // needs that lock, and it has to find the copy made by the first.
    store->reset();
    auto again = prepare_folder_record_store(folder.path, base);
    if (!again) return "reopen: " + again.error();
    return "ok " + again->get()->storage_root().string();
  });
  const fs::path copy = folder_record_path(canonical, base);
  EXPECT_EQ(out, "ok " + copy.string());
  EXPECT_EQ(folder.record_text(), before) << "the folder itself is untouched";
  EXPECT_FALSE(fs::exists(folder.path / ".quorvelle" / "classification.lock"));
  EXPECT_EQ(nlohmann::json::parse(test::read_file(copy / "source.json")),
            (nlohmann::json{{"root", canonical.string()}, {"storage", "local"}, {"version", 1}}));
  EXPECT_EQ(test::read_file(copy / "source.json").find('\n'), 1u) << "indented";
  // The parent reads as root and gets the copy in the application data all the same, with the
  // label that the child saved.
  auto view = open_folder_record(folder.path, base);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->storage, "local");
  EXPECT_EQ(view->root, canonical.string());
  EXPECT_EQ(view->record.pictures[1].tags, (std::vector<TagPair>{{"l", "local"}}));

  // When the application data refuses too, nothing falls back further.
  ASSERT_EQ(::chown(base.c_str(), 0, 0), 0);
  // With the copy gone the child would have to create it anew, in a base that now belongs to root.
  fs::remove_all(copy);
  const std::string refused = in_child([&]() -> std::string {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return "setuid failed";
    auto store = prepare_folder_record_store(folder.path, base);
    return store ? "opened" : store.error();
  });
  EXPECT_EQ(refused, "本机分类资料无法保存：Permission denied (os error 13)");
}

// A read-only mount gives EROFS, which stops even root, unlike missing permission. It must be
// reported at once: the base is not created, so no copy was begun there.
TEST(FolderRecordStore, AWriteProtectedMediumFailsWithoutFallback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  test::ScratchDir dir;
  Folder folder(dir / "f");
  const fs::path base = dir / "base";
  const std::string out = in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare";
    // Without this, mounts made in the child could spread to the namespace it came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private";
    const std::string f = folder.path.string();
    // The folder is bound onto itself because only a mount point can be made read-only. That takes
    // the second call below, since Linux ignores MS_RDONLY on the first bind.
    if (::mount(f.c_str(), f.c_str(), nullptr, MS_BIND, nullptr) != 0) return "skip: bind";
    if (::mount(nullptr, f.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return "skip: read-only";
    }
    auto store = prepare_folder_record_store(folder.path, base);
    return store ? "opened" : store.error();
  });
  if (out.starts_with("skip: ")) GTEST_SKIP() << "no private read-only mount here (" << out << ")";
  EXPECT_EQ(out, "无法保存分类数据：Read-only file system (os error 30)");
  EXPECT_FALSE(fs::exists(base));
}

// The child saves an ever longer description until it is killed, at a moment the test does not
// choose. What is left on disk must be one complete version, which its length can prove.
TEST(FolderRecordStore, AWriterKilledBetweenSavesLeavesOneWholeSavedRecord) {
  test::ScratchDir dir;
  Folder folder(dir / "f");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto store = prepare_folder_record_store(folder.path, dir / "base");
    if (!store) ::_exit(1);
    for (int i = 1;; ++i) {
      {
        // The inner block ends the connection guard before the save starts.
        auto conn = store->get()->database()->lock();
        if (!conn.execute("UPDATE tags SET classification_description=?1",
                          std::string(static_cast<std::size_t>(i) * 997, 'x'))) {
          ::_exit(2);
        }
      }
      // A save returns its error text, so a set value means failure. The exit codes 1 to 3 tell
      // the failing steps apart.
      if (save_folder_record(**store, false)) ::_exit(3);
      (void)!::write(fds[1], "s", 1);
    }
  }
  ::close(fds[1]);
  char c;
  // One byte arrives for each finished save, so 40 bytes mean at least 40 saves. If the child
  // gives up early, the read returns 0 and the test ends instead of hanging.
  for (int saves = 0; saves < 40; ++saves) ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  // Makes sure the child was still saving when the signal came and had not left with an exit code.
  ASSERT_TRUE(WIFSIGNALED(status));

  const fs::path file = record_file(folder.path);
  if (test::have_program("/usr/bin/python3")) {
    test::run_program("/usr/bin/python3", {"-m", "json.tool", file.string()});
  }
  // The killed child could not remove its lock; reading the record does not need it gone.
  auto record = read_folder_record(folder.path);
  ASSERT_TRUE(record.has_value()) << record.error();
  const std::size_t length = record->labels[0].description.size();
  // The save with number i wrote i * 997 characters: 997, 1994 and so on, with 39880 at the 40th.
  // More saves may have finished before the kill, so the length is at least that and a multiple of
  // 997.
  EXPECT_GE(length, 40u * 997);
  EXPECT_EQ(length % 997, 0u) << "one of the saved versions";
  // The file is exactly the text of that version.
  EXPECT_EQ(test::read_file(file), write_folder_record_text(*record).value());
}

}  // namespace
}  // namespace qv::core::folder_classification
