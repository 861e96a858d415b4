// The folder scan over real folder trees of Debian's wallpapers: which files become pictures,
// their ids and fingerprints, previews shared by content, labels copied from the library, what a
// changed picture keeps and loses, and the failures that leave the record file as it was.
#include "core/folder_classification/folder_scan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "common/faulty_file_env.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "core/file_workspace/moves.h"
#include "core/folder_classification/folder_record.h"
#include "core/folder_classification/folder_records.h"
#include "core/folder_classification/folder_views.h"
#include "core/labels/label_records.h"
#include "media/image.h"
#include "support/ids.h"

namespace qv::core::folder_classification::scan_test {
namespace {
namespace fs = std::filesystem;
namespace lc = local_classification;

// Three different contents, which the preview counts below rely on: one PNG and two JPEGs, each
// with its own fingerprint. Copies of one file add pictures but no further previews.
const fs::path kWallpapers = "/usr/share/desktop-base";
const fs::path kJoy = kWallpapers / "joy-theme/grub/grub-4x3.png";
const fs::path kLines = kWallpapers / "lines-theme/login/sddm-preview.jpg";
const fs::path kSoftwaves = kWallpapers / "softwaves-theme/login/sddm-preview.jpg";

// A file that cannot be read makes value() throw, so the test fails here and not later on an empty
// fingerprint.
std::string fingerprint(const fs::path& file) {
  return file_workspace::fingerprint_file(file).value();
}

// Overwriting is needed as well as creating: putting another wallpaper on an existing path is how
// a test changes a picture's content while its path stays the same.
void put(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::int64_t count(db::Database& db, const std::string& sql) {
  auto conn = db.lock();
  return conn.query_value<std::int64_t>(sql).value();
}

// Meant for queries that yield one text value; a failed query throws through value(). The
// connection lock lasts until the return, so calls in a row do not block each other.
std::string text(db::Database& db, const std::string& sql) {
  auto conn = db.lock();
  return conn.query_value<std::string>(sql).value();
}

// Takes several statements at once. ASSERT_TRUE in a helper returns from the helper alone: the
// failure is recorded with its SQL, but the calling test runs on.
void exec(db::Database& db, const std::string& sql) {
  auto conn = db.lock();
  ASSERT_TRUE(conn.execute_batch(sql).has_value()) << sql;
}

// Keeps the record's own order, so comparing the result with a list checks the sorting as well as
// the set of paths.
std::vector<std::string> paths_of(const Record& r) {
  std::vector<std::string> out;
  for (const auto& p : r.pictures) out.push_back(p.path);
  return out;
}

// The reference points into the record passed in, which must outlive it. A missing path records a
// failure and yields a static empty picture, so the caller can go on comparing without a dangling
// reference.
const Picture& picture(const Record& r, const std::string& path) {
  for (const auto& p : r.pictures) {
    if (p.path == path) return p;
  }
  ADD_FAILURE() << "no picture " << path;
  static const Picture none;
  return none;
}

class FolderScanTest : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running, so a machine without the wallpapers
  // reports skips and not failures.
  void SetUp() override {
    if (!fs::exists(kJoy) || !fs::exists(kLines) || !fs::exists(kSoftwaves)) {
      GTEST_SKIP() << "Debian's desktop-base wallpapers are not installed";
    }
  }

  // The walk's cases: hidden names, links, a classified subfolder, copies, other files.
  fs::path make_tree() {
    // Four of these files should become pictures in a recursive scan: a.png, a/b.JPG,
    // copy-of-a.png and deep/er/c.jpg. The rest are each there to be left out for one reason.
    const fs::path f = dir / "photos";
    // The file a.png and the folder a share a prefix on purpose, to pin down how paths sort. The
    // upper-case JPG checks that the extension's case does not matter.
    put(kJoy, f / "a.png");
    put(kLines, f / "a" / "b.JPG");
    put(kSoftwaves, f / "deep" / "er" / "c.jpg");
    put(kJoy, f / "copy-of-a.png");
    put(kLines, f / ".hidden.jpg");
    put(kLines, f / ".cache" / "d.jpg");
    // The bytes are a real JPEG, so it is the name that keeps this file out.
    put(kLines, f / "notes.txt");
    // Names the record cannot hold: it would refuse itself on the next read.
    put(kLines, f / "back\\slash.jpg");
    put(kLines, f / "at 12:30.jpg");
    // Following these would list a.png twice, reach c.jpg by a second path and bring in a file
    // from outside the folder.
    fs::create_symlink(f / "a.png", f / "link.png");
    fs::create_symlink(f / "deep", f / "linked-folder");
    fs::create_symlink(kSoftwaves, f / "outside.jpg");
    put(kSoftwaves, f / "own" / "e.jpg");
    // Having a record file of its own is what makes this subfolder a classified one, so the outer
    // scan must leave e.jpg alone.
    test::write_file(record_file(f / "own"), write_folder_record_text(Record{}).value());
    return f;
  }

  // On success the caller owns the store, and with it the folder's lock. It has to be dropped
  // before the same folder is scanned or opened again.
  std::expected<std::unique_ptr<FolderRecordStore>, std::string> scan(
      const fs::path& folder, bool recursive, std::vector<labels::Label> seeds = {},
      db::LibraryEnv env = {}) {
    return scan_folder_record({.folder = folder,
                               .seed_labels = std::move(seeds),
                               .library_root = library,
                               .recursive = recursive},
                              *classifier, env);
  }

  // Reads the record back from disk, so tests see what was saved and not what is in memory. The
  // store dies on return, which frees the lock for the next scan or for a store opened by hand.
  Record scanned(const fs::path& folder, bool recursive, std::vector<labels::Label> seeds = {}) {
    auto store = scan(folder, recursive, std::move(seeds));
    EXPECT_TRUE(store.has_value()) << store.error();
    return read_folder_record(folder).value();
  }

  // With the error code, a folder that does not exist yet gives an empty set instead of an
  // exception.
  std::set<std::string> previews() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder_previews_dir(library), ec)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  // The order of these members matters: library and classifier build their paths from dir, so it
  // must be declared first, and it is then destroyed last.
  test::ScratchDir dir;
  fs::path library = dir / "library";
  std::shared_ptr<lc::LocalClassifier> classifier =
      lc::new_local_classifier(dir / "app" / "local-classification" / "model");
};

TEST_F(FolderScanTest, WalksImagesOnlyAndGivesEachAnIdAFingerprintAndASharedPreview) {
  const fs::path f = make_tree();
  struct Case {
    bool recursive;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {false, {"a.png", "copy-of-a.png"}},
      // "a.png" before "a/b.JPG": the full stop sorts below the slash.
      {true, {"a.png", "a/b.JPG", "copy-of-a.png", "deep/er/c.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recursive);
    // Without this the second case would start from the first one's record and take over its ids.
    // Clearing the previews too makes the count below belong to this case alone.
    fs::remove_all(f / ".quorvelle");
    fs::remove_all(folder_previews_dir(library));
    auto store = scan(f, c.recursive);
    ASSERT_TRUE(store.has_value()) << store.error();
    const Record record = read_folder_record(f).value();
    EXPECT_EQ(record.recursive, c.recursive);
    EXPECT_EQ(paths_of(record), c.paths);
    std::set<std::string> ids;
    for (const auto& p : record.pictures) {
      EXPECT_TRUE(ids::is_ulid(p.id)) << p.id;
      ids.insert(p.id);
      EXPECT_EQ(p.fingerprint, fingerprint(f / p.path));
      // The preview is a JPEG named by the content's fingerprint, also when the source is a PNG.
      // That name is what lets equal files share it.
      const fs::path preview = folder_previews_dir(library) / (p.fingerprint + ".jpg");
      auto decoded = media::decode_image_file(preview);
      ASSERT_TRUE(decoded.has_value()) << preview;
      EXPECT_LE(std::max(decoded->width(), decoded->height()), 480u);
      // The asset row points at the preview and at the file itself.
      auto& db = *(*store)->database();
      EXPECT_EQ(text(db, "SELECT thumb_path FROM assets WHERE id='" + p.id + "'"),
                preview.string());
      // Joining the two columns lets one query check both: the picture is used where it lies, so
      // its stored path and its origin are the same file.
      EXPECT_EQ(text(db, "SELECT store_path||'|'||origin_path FROM assets WHERE id='" + p.id + "'"),
                (f / p.path).string() + "|" + (f / p.path).string());
    }
    // Ids belong to paths, not contents: the two copies of one wallpaper must still have different
    // ids.
    EXPECT_EQ(ids.size(), record.pictures.size());
    // The copy shares the original's preview.
    EXPECT_EQ(picture(record, "a.png").fingerprint, picture(record, "copy-of-a.png").fingerprint);
    // Recursive: four pictures with three contents, since a.png and its copy are equal, so 3. Not
    // recursive: just those two, so 1.
    EXPECT_EQ(previews().size(), c.recursive ? 3u : 1u);
    // The store keeps the folder locked for the run that follows.
    EXPECT_TRUE(fs::exists(f / ".quorvelle" / "classification.lock"));
    // Dropping the store is what removes the lock file; the scan's return alone does not.
    store->reset();
    EXPECT_FALSE(fs::exists(f / ".quorvelle" / "classification.lock"));
  }
  // The classified subfolder's record is its own.
  EXPECT_EQ(read_folder_record(f / "own").value(), Record{});
}

TEST_F(FolderScanTest, KeepsIdsAndResultsOfPicturesItNoLongerMeets) {
  const fs::path f = make_tree();
  const Record first = scanned(f, true);
  {
    // The block closes this store before the next scan, which needs the folder's lock for itself.
    auto store = prepare_folder_record_store(f, folder_records_dir(*classifier)).value();
    exec(*store->database(),
         "INSERT INTO tags(id,name,source,classification_enabled) VALUES('L','猫','auto',1);"
         "INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES('" +
             picture(first, "deep/er/c.jpg").id + "','L','local')");
    // The result converts to true when there is an error, so false means the rows reached the
    // record file. Without the save, the next scan would not find the label.
    ASSERT_FALSE(save_folder_record(*store, false));
  }
  fs::rename(f / "copy-of-a.png", f / "renamed.png");
  const Record second = scanned(f, false);
  // Four old entries plus renamed.png. Both the path that is gone from disk and the two in
  // subfolders this walk did not enter stay listed.
  EXPECT_EQ(paths_of(second), (std::vector<std::string>{"a.png", "a/b.JPG", "copy-of-a.png",
                                                        "deep/er/c.jpg", "renamed.png"}));
  EXPECT_FALSE(second.recursive);
  EXPECT_EQ(picture(second, "a.png").id, picture(first, "a.png").id);
  // A renamed file is a new picture; the old entry stays with what it had.
  EXPECT_NE(picture(second, "renamed.png").id, picture(first, "copy-of-a.png").id);
  EXPECT_EQ(picture(second, "copy-of-a.png"), picture(first, "copy-of-a.png"));
  // The subfolder a non-recursive walk did not enter keeps its results.
  EXPECT_EQ(picture(second, "deep/er/c.jpg").tags, (std::vector<TagPair>{{"L", "local"}}));
}

TEST_F(FolderScanTest, CopiesLibraryLabelsTheFolderLacksAndLeavesItsOwnAlone) {
  const fs::path f = dir / "f";
  put(kJoy, f / "a.png");
  Record own;
  own.labels.push_back(labels::Label{.id = "mine", .name = "Cat", .description = "folder's"});
  test::write_file(record_file(f), write_folder_record_text(own).value());
  // Only L2 may be copied. L1 matches the folder's "Cat" when case is ignored, and the second seed
  // has an id already in use, although its name is new.
  const std::vector<labels::Label> seeds = {
      {.id = "L1", .name = "cat", .description = "library's"},  // the folder has it as "Cat"
      {.id = "mine", .name = "Other", .description = "same id"},
      {.id = "L2", .name = "狗", .description = "四条腿", .enabled = false},
  };
  const Record first = scanned(f, false, seeds);
  // The folder's own label plus L2.
  ASSERT_EQ(first.labels.size(), 2u);
  const auto& copied = *std::find_if(first.labels.begin(), first.labels.end(),
                                     [](const labels::Label& l) { return l.id == "L2"; });
  EXPECT_EQ(copied.name, "狗");
  EXPECT_EQ(copied.description, "四条腿");
  EXPECT_FALSE(copied.enabled);
  // Asserted, not just expected, because the next lines dereference it.
  ASSERT_TRUE(copied.provenance);
  EXPECT_EQ(copied.provenance->kind, "library");
  EXPECT_GT(copied.provenance->created_at, 0);
  EXPECT_FALSE(copied.provenance->asset_id || copied.provenance->reason ||
               copied.provenance->preview_hash);
  const auto& mine = *std::find_if(first.labels.begin(), first.labels.end(),
                                   [](const labels::Label& l) { return l.id == "mine"; });
  EXPECT_EQ(mine.name, "Cat");
  EXPECT_EQ(mine.description, "folder's");

  // A second scan copies nothing new and leaves the copy as it was.
  std::vector<labels::Label> renamed = seeds;
  // Index 2 is L2, the seed copied before. Its id is now in the folder, so the library's later
  // edit must not reach the copy.
  renamed[2].description = "changed in the library";
  EXPECT_EQ(scanned(f, false, renamed).labels, first.labels);
}

TEST_F(FolderScanTest, ChangedContentKeepsTheIdAndManualChoicesAndDropsAutomaticResults) {
  const fs::path f = dir / "f";
  put(kJoy, f / "changed.png");
  put(kLines, f / "same.jpg");
  const Record first = scanned(f, false);
  const std::string changed = picture(first, "changed.png").id;
  const std::string same = picture(first, "same.jpg").id;
  {
    auto store = prepare_folder_record_store(f, folder_records_dir(*classifier)).value();
    auto& db = *store->database();
    exec(db,
         "INSERT INTO tags(id,name,source,classification_enabled) VALUES"
         "('M','手选','auto',1),('A','自动','auto',1),('R','拒绝','auto',1)");
    // Both pictures get the same rows: a manual label, an automatic one, a rejection and an
    // observation. Any difference after the second scan then comes from the changed content alone.
    for (const auto& id : {changed, same}) {
      exec(db, "INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES('" + id +
                   "','M','manual'),('" + id +
                   "','A','local');INSERT INTO local_tag_rejections VALUES('" + id +
                   "','R');INSERT INTO local_visual_observations VALUES('" + id + "','m','d',5)");
    }
    ASSERT_FALSE(save_folder_record(*store, false));
  }
  // Same path, other content: the path keeps the id, and the new fingerprint is what tells the
  // scan that the old results no longer apply.
  put(kSoftwaves, f / "changed.png");
  const Record second = scanned(f, false);

  const Picture& c = picture(second, "changed.png");
  EXPECT_EQ(c.id, changed);
  EXPECT_EQ(c.fingerprint, fingerprint(f / "changed.png"));
  // The manual label M survives, but its origin turns from "manual" to "legacy"; the automatic A
  // is gone.
  EXPECT_EQ(c.tags, (std::vector<TagPair>{{"M", "legacy"}}));
  EXPECT_TRUE(c.rejected.empty());
  EXPECT_FALSE(c.observation);
  const Picture& s = picture(second, "same.jpg");
  EXPECT_EQ(s.id, same);
  // Nothing changed for this file, so origins stay. The pairs come back ordered by label id, A
  // before M, although M was inserted first.
  EXPECT_EQ(s.tags, (std::vector<TagPair>{{"A", "local"}, {"M", "manual"}}));
  EXPECT_EQ(s.rejected, std::vector<std::string>{"R"});
  EXPECT_TRUE(s.observation);
  // Both contents of the changed file have their preview now.
  EXPECT_EQ(previews().size(), 3u);
}

TEST_F(FolderScanTest, AFailedScanLeavesTheRecordFileAndReleasesTheLock) {
  const fs::path f = make_tree();
  // The store is a temporary that dies with this statement, so the lock is free again before the
  // cases below try to take it.
  ASSERT_TRUE(scan(f, true).has_value());
  const std::string before = test::read_file(record_file(f));
  const fs::path lock = f / ".quorvelle" / "classification.lock";

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string message;  // the whole text, or its beginning when `prefix`
    bool prefix = false;
  };
  // Byte E9 opens a three-byte UTF-8 sequence, but a full stop follows where a continuation byte
  // must stand, so the name is invalid. It goes into subfolder a, which the recursive scan enters.
  const std::string bad_name = std::string("caf\xe9.png");
  const Case cases[] = {
      {"stop requested", [&] { classifier->stop_requested.store(true); },
       [&] { classifier->stop_requested.store(false); }, "已停止扫描"},
      {"name not UTF-8", [&] { put(kJoy, f / "a" / bad_name); },
       [&] { fs::remove(f / "a" / bad_name); }, "文件路径不是有效 Unicode"},
      {"stale lock", [&] { test::write_file(lock, "left over"); }, [&] { fs::remove(lock); },
       "无法取得文件夹写入锁：", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The extra label would alter the record if anything were saved, so equal bytes afterwards
    // show that nothing was.
    auto store = scan(f, true, {{.id = "new", .name = "新"}});
    // Undone before the assertions, since a failed ASSERT leaves the test at once. It also lets
    // the next case start from a clean tree.
    c.undo();
    ASSERT_FALSE(store.has_value());
    // The lock message ends with a cause that varies, so only its beginning is compared.
    if (c.prefix) {
      EXPECT_TRUE(store.error().starts_with(c.message)) << store.error();
    } else {
      EXPECT_EQ(store.error(), c.message);
    }
    EXPECT_EQ(test::read_file(record_file(f)), before);
    EXPECT_FALSE(fs::exists(lock));
  }
}

// Asks for a stop once `after` previews were moved into place, as a user would mid-walk.
class StopAfterPreviews final : public files::FileEnv {
 public:
  StopAfterPreviews(lc::LocalClassifier& classifier, int after)
      : classifier_(classifier), left_(after) {}
  int rename_no_replace(const char* from, const char* to) override {
    // The real move runs first and its result is passed on unchanged, so the walk sees no error,
    // just a raised stop flag.
    const int rc = files::FileEnv::rename_no_replace(from, to);
    // Counts calls whether or not the move succeeded. With 5, the fifth call reaches zero and
    // raises the flag; later calls go below zero and do nothing.
    if (--left_ == 0) classifier_.stop_requested.store(true);
    return rc;
  }

 private:
  // Held by reference, so the classifier must outlive this object.
  lc::LocalClassifier& classifier_;
  int left_;
};

TEST_F(FolderScanTest, AStopDuringTheWalkSavesNothing) {
  const fs::path f = dir / "many";
  for (int i = 0; i < 40; ++i) test::write_photo(f / ("p" + std::to_string(i) + ".jpg"), 24, 16, i);
  ASSERT_TRUE(scan(f, false).has_value());
  const std::string before = test::read_file(record_file(f));
  // New contents under the old names: each needs a preview not yet in the cache, so there are far
  // more than five moves and the stop falls inside the walk.
  for (int i = 0; i < 40; ++i)
    test::write_photo(f / ("p" + std::to_string(i) + ".jpg"), 24, 16, i + 100);
  test::write_photo(f / "new.jpg", 24, 16, 7);

  StopAfterPreviews env(*classifier, 5);
  auto stopped = scan(f, false, {{.id = "L", .name = "新"}}, {.files = &env});
  // The test raised the flag through its environment, so it lowers it again itself.
  classifier->stop_requested.store(false);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "已停止扫描");
  EXPECT_EQ(test::read_file(record_file(f)), before);
  EXPECT_FALSE(fs::exists(f / ".quorvelle" / "classification.lock"));
}

TEST_F(FolderScanTest, APreviewIsNeverTornUnderItsNameNorReplaced) {
  const fs::path f = dir / "f";
  put(kJoy, f / "a.png");
  const fs::path preview = folder_previews_dir(library) / (fingerprint(f / "a.png") + ".jpg");
  for (const auto& fault : test::write_faults(4096)) {
    SCOPED_TRACE(fault.name);
    // A fresh environment for each fault, so none carries over into the next round.
    test::FaultyFileEnv env;
    fault.apply(env);
    auto store = scan(f, false, {}, {.files = &env});
    // The lock or the record may be what the fault hits first; the preview is never torn.
    if (fs::exists(preview)) {
      EXPECT_TRUE(media::decode_image_file(preview).has_value());
    }
    // Some faults may still let the scan succeed; its store then holds the lock and must go before
    // the files are cleared by hand.
    if (store) store->reset();
    // An existing preview would be reused, so it has to go for the next fault to meet the writing
    // of one.
    fs::remove_all(folder_previews_dir(library));
    fs::remove(f / ".quorvelle" / "classification.lock");
  }
  // Renames into the cache fail: the scan fails and nothing has the preview's name.
  {
    test::FaultyFileEnv env;
    // Here the preview can be written but not moved to its final name.
    env.fail_renames_into(folder_previews_dir(library), EIO);
    auto store = scan(f, false, {}, {.files = &env});
    ASSERT_FALSE(store.has_value());
    EXPECT_FALSE(fs::exists(preview));
    // Also catches a temporary file under another name: a failed move must clean up after itself.
    for (const auto& e : fs::directory_iterator(folder_previews_dir(library))) {
      ADD_FAILURE() << "left behind: " << e.path();
    }
  }
  // A preview already there is the same content's: it stays as it is.
  test::write_file(preview, "made elsewhere");
  ASSERT_TRUE(scan(f, false).has_value());
  // The text is no picture, so if the scan had made the preview anew, the bytes would differ.
  EXPECT_EQ(test::read_file(preview), "made elsewhere");
}

}  // namespace
}  // namespace qv::core::folder_classification::scan_test
