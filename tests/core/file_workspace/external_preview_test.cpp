// Previews of outside files: the version text that names them, the cache that keeps them, and
// the folder listing of the local file browser that shows them.
#include "core/file_workspace/external_preview.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/pictures.h"
#include "common/python_oracle.h"
#include "common/scoped_env.h"
#include "common/test_library.h"
#include "core/file_workspace/folder_browse.h"
#include "core/file_workspace/moves.h"
#include "media/probe.h"

namespace qv::core::file_workspace {
namespace {
namespace fs = std::filesystem;

// Gives "ok" on success, so an expected message can be compared directly and a failed assertion
// can print the reason.
std::string preview_error(const Result<fs::path>& r) {
  return r ? std::string("ok") : format_app_error(r.error());
}

// Sets the file's modification time to `sec`.`nsec` since the Unix epoch.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  // A failed ASSERT leaves just this helper. The calling test is marked as failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::vector<std::string> jpg_names(const fs::path& dir) {
  auto names = test::names_in(dir);
  std::erase_if(names, [](const std::string& n) { return !n.ends_with(".jpg"); });
  return names;
}

// The digests are fixed values, so a change to the hashed text shows here even if the code that
// names cache files and the code that finds them both follow it.
TEST(FileVersion, MatchesTheTextItIsDefinedBy) {
  // Computed once with Python's hashlib from the same text.
  EXPECT_EQ(file_version("/photos/猫.jpg", 1234, 133000000000000000),
            "718f4e622b322e50d9c4c6b27adc0bc8b8d99b7ee666360f041e4f99360ecb45");
  // An empty file and a negative time are hashed like other input, not refused.
  EXPECT_EQ(file_version("/x", 0, -5),
            "dd5d03dd7cc8a17d3c18ac969846d012892cb2787081a4ec81d9ad79119e2d3f");
  // 100-ns intervals since 1601: the sub-interval nanoseconds are dropped, not rounded.
  EXPECT_EQ(file_time_intervals({0, 0}), 116444736000000000);
  // One second is 10,000,000 intervals and 199 ns is one whole interval, so the result is the
  // epoch's value plus 10,000,001.
  EXPECT_EQ(file_time_intervals({1, 199}), 116444736010000001);
  // The seconds between 1601 and 1970, taken negative, cancel the offset exactly and give 0.
  EXPECT_EQ(file_time_intervals({-11644473600, 0}), 0);
}

TEST(FileVersion, CacheFileIsNamedAsPythonComputesItFromTheFile) {
  if (!test::have_python3()) GTEST_SKIP() << "python3 missing";
  test::TestLibrary lib;
  // Python hashes the path as it receives it, while the preview hashes the canonical one. The
  // folder is made canonical first so that both see the same text.
  const fs::path pic = fs::canonical(lib.dir().path()) / "outside pic.png";
  test::write_file(pic, test::photo_bytes(64, 48, 3));
  // Must follow the write, which would set the time again. The value gives 133444736001234567
  // intervals: 1,234,567 come from the nanoseconds and the last 89 ns are dropped.
  set_mtime(pic, 1'700'000'000, 123'456'789);
  const auto made = external_file_preview(lib.db().file_env(), lib.root(), pic);
  ASSERT_TRUE(made) << preview_error(made);
  // The script reads size and time with its own `os.stat`, so this checks how the C++ side reads
  // the file as well as how it builds and hashes the text.
  const std::string expected = test::run_python3(
      "import hashlib,os,sys\n"
      "p=sys.stdin.read(); st=os.stat(p)\n"
      "n=st.st_mtime_ns//100+116444736000000000\n"
      "t=f'{p}:{st.st_size}:SystemTime {{ intervals: {n} }}'\n"
      "print(hashlib.sha256(t.encode()).hexdigest()+'.jpg', end='')\n",
      pic.string());
  EXPECT_EQ(made->filename().string(), expected);
}

TEST(ExternalPreview, OneCacheFilePerFileStateAndNothingElseLeftBehind) {
  test::TestLibrary lib;
  const fs::path outside = fs::canonical(lib.dir().path());
  const fs::path pic = outside / "a.JPG";
  test::write_photo(pic, 800, 600, 1);
  const fs::path cache = lib.root() / "external-previews";

  // Nothing cached is an empty success, not an error, even before the first preview has been made.
  EXPECT_EQ(cached_external_preview(lib.root(), pic).value(), std::nullopt);
  const auto first = external_file_preview(lib.db().file_env(), lib.root(), pic);
  ASSERT_TRUE(first) << preview_error(first);
  EXPECT_EQ(first->parent_path(), cache);
  EXPECT_EQ(cached_external_preview(lib.root(), pic).value(), *first);
  const auto info = media::probe_media(*first);
  ASSERT_TRUE(info);
  // The longer side is brought down to 480, so 800 by 600 should come out as 480 by 360.
  EXPECT_EQ(std::max(info->width, info->height), 480u);

  // Unchanged: the same file, nothing new made (its time does not move either).
  const auto made_at = fs::last_write_time(*first);
  EXPECT_EQ(external_file_preview(lib.db().file_env(), lib.root(), pic).value(), *first);
  EXPECT_EQ(fs::last_write_time(*first), made_at);
  // Reached through a link: the canonical path decides, so the same version.
  fs::create_symlink(pic, outside / "link.jpg");
  EXPECT_EQ(external_file_preview(lib.db().file_env(), lib.root(), outside / "link.jpg").value(),
            *first);

  // A new modification time gives a new version; the old cache file stays.
  set_mtime(pic, 1'600'000'000, 0);
  const auto second = external_file_preview(lib.db().file_env(), lib.root(), pic);
  ASSERT_TRUE(second) << preview_error(second);
  EXPECT_NE(*second, *first);
  // Two `.jpg` files and two files in total together mean that the folder holds the two versions
  // and nothing under another name.
  EXPECT_EQ(jpg_names(cache).size(), 2u);
  EXPECT_EQ(test::names_in(cache).size(), 2u) << "no temporary file left";
}

TEST(ExternalPreview, RefusesWhatIsNoMediaFileAndLeavesNoTemporary) {
  test::TestLibrary lib;
  const fs::path outside = fs::canonical(lib.dir().path());
  test::write_file(outside / "broken.png", "not a picture");
  test::write_file(outside / "notes.txt", "text");
  // `broken.png` has an accepted extension and fails later, as a picture, hence the media error.
  // Its message is compared by prefix because the rest is the media code's own wording.
  struct Case {
    const char* name;
    const char* error_prefix;
  } cases[] = {
      {"broken.png", "media: "},
      {"notes.txt", "请选择支持的图片或视频"},
      {"missing.png", "原图片不可用，请检查文件权限或重新定位"},
  };
  for (const auto& c : cases) {
    const auto r = external_file_preview(lib.db().file_env(), lib.root(), outside / c.name);
    EXPECT_TRUE(preview_error(r).starts_with(c.error_prefix)) << c.name << ": " << preview_error(r);
  }
  // One look after the loop covers the three failures, including the one that got as far as the
  // media code.
  EXPECT_EQ(test::names_in(lib.root() / "external-previews"), std::vector<std::string>{});
}

// A file that is written while its preview is made: the two versions differ, nothing is kept.
class GrowingFileEnv : public files::FileEnv {
 public:
  explicit GrowingFileEnv(fs::path victim) : victim_(std::move(victim)) {}
  // The rename comes after the picture has been read and its thumbnail written, so growing the
  // file here puts the change between the version taken at the start and the one the result is
  // checked against.
  int rename(const char* from, const char* to) override {
    // The thumbnail writer's final rename: the outside file grows just before it.
    std::FILE* f = std::fopen(victim_.c_str(), "ab");
    if (f) {
      // Four more bytes change the size, which is part of the version text. The versions therefore
      // differ even if the file system's clock is too coarse to show a new modification time.
      std::fputs("more", f);
      std::fclose(f);
    }
    // The rename still goes through, so the error the test sees comes from the changed file and
    // not from a failed write.
    return FileEnv::rename(from, to);
  }

 private:
  fs::path victim_;
};

TEST(ExternalPreview, AFileChangingMeanwhileLeavesNeitherTemporaryNorCacheFile) {
  test::TestLibrary lib;
  const fs::path pic = fs::canonical(lib.dir().path()) / "busy.png";
  test::write_file(pic, test::photo_bytes(64, 48, 2));
  // Handed to the preview call alone; the library was opened without it.
  GrowingFileEnv env(pic);
  const auto r = external_file_preview(env, lib.root(), pic);
  EXPECT_EQ(preview_error(r), "文件正在变化，请刷新后重试缩略图");
  EXPECT_EQ(test::names_in(lib.root() / "external-previews"), std::vector<std::string>{});
}

TEST(ExternalPreview, ReusesTheLibraryThumbnailOnlyForTheAcceptedContent) {
  test::TestLibrary lib;
  const fs::path outside = fs::canonical(lib.dir().path());
  const fs::path pic = outside / "ref.png";
  test::write_file(pic, test::photo_bytes(64, 48, 4));
  // The asset's thumbnail is a picture of other content, so a copy can be told from a decode.
  const fs::path thumb = lib.root() / "thumbnails" / "re" / "ref1.jpg";
  // 30 by 20 pixels, where the outside picture has 64 by 48, so the size also tells which one a
  // preview came from.
  test::write_photo(thumb, 30, 20, 9);
  // This test registers no extra path: the asset's own store path is what ties it to the outside
  // file.
  lib.add_asset_row({.id = "ref1", .store_path = pic.string(), .thumb_path = thumb.string()});
  lib.exec("INSERT INTO external_assets(asset_id,fingerprint) VALUES('ref1','" +
           fingerprint_file(pic).value() + "')");

  // The last argument gives the preview access to the accepted fingerprint and the thumbnail's
  // path.
  const auto copied = external_file_preview(lib.db().file_env(), lib.root(), pic, &lib.db());
  ASSERT_TRUE(copied) << preview_error(copied);
  // Equal bytes mean the thumbnail was copied; a decode of `pic` would show another picture.
  EXPECT_EQ(test::read_file(*copied), test::read_file(thumb));

  // Other content than the accepted one: decoded from the file itself.
  test::write_file(pic, test::photo_bytes(64, 48, 5));
  // The rewritten file has a new version, so the preview copied a moment ago is not found in the
  // cache either.
  const auto decoded = external_file_preview(lib.db().file_env(), lib.root(), pic, &lib.db());
  ASSERT_TRUE(decoded) << preview_error(decoded);
  EXPECT_NE(test::read_file(*decoded), test::read_file(thumb));
  // The outside picture's own width: below 480 nothing is enlarged.
  EXPECT_EQ(media::probe_media(*decoded)->width, 64u);
}

TEST(ExternalPreview, ListingEntriesGetVersionAndCachedPreview) {
  test::TestLibrary lib;
  const fs::path outside = fs::canonical(lib.dir().path());
  const fs::path done = outside / "done.png";
  const fs::path fresh = outside / "fresh.png";
  test::write_file(done, test::photo_bytes(32, 32, 1));
  test::write_file(fresh, test::photo_bytes(32, 32, 2));
  const fs::path made = external_file_preview(lib.db().file_env(), lib.root(), done).value();
  // One entry for each outcome: a cached preview, none yet, a missing file and a folder. The
  // "stale" value checks that an old preview is cleared, not just left when nothing is found.
  std::vector<FolderEntry> entries = {
      {.path = done.string(), .name = "done.png"},
      {.path = fresh.string(), .name = "fresh.png", .preview = "stale"},
      {.path = (outside / "gone.png").string(), .name = "gone.png"},
      {.path = outside.string(), .name = "folder", .directory = true},
  };
  external_preview_paths(lib.root(), entries);
  EXPECT_EQ(entries[0].preview, made.string());
  // A cache file is called `<version>.jpg`, so its stem must be the version reported to the
  // caller.
  EXPECT_EQ(entries[0].version, made.stem().string());
  EXPECT_EQ(entries[1].preview, std::nullopt);
  // The version is filled in without a preview, since this call looks previews up but makes none.
  EXPECT_TRUE(entries[1].version.has_value());
  // A file that has gone gets neither field, and the call has no error to report for it.
  EXPECT_EQ(entries[2].version, std::nullopt);
  EXPECT_EQ(entries[2].preview, std::nullopt);
  // Folders are passed over here, although `browse_folder` does give them a version.
  EXPECT_EQ(entries[3].version, std::nullopt);
}

// ---- browsing ---------------------------------------------------------------------------------

std::vector<std::string> entry_names(const BrowseReply& r) {
  // The slash marks folders, so a single comparison checks names, order and kind.
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.name + (e.directory ? "/" : ""));
  return out;
}

TEST(FolderBrowse, ListsFoldersThenMediaFilesByCaselessNameWithoutHiddenOrLinks) {
  test::TestLibrary lib;
  const fs::path dir = fs::canonical(lib.dir().path()) / "browse";
  // Six of these nine are listed. The text file, the name without an extension and the hidden
  // picture drop out.
  for (const char* f : {"b.png", "C.jpg", "a.MP4", "Émile.gif", "émile.webp", "notes.txt",
                        ".hidden.png", "noext", "z.mov"}) {
    test::write_file(dir / f, "x");
  }
  // `empty.png` must be listed as a folder in spite of its extension, while `.git` is hidden.
  // Three folders and six files make the total of 9.
  for (const char* d : {"Zeta", "alpha", ".git", "empty.png"}) fs::create_directories(dir / d);
  // Both links lead to something that is listed itself, so they are left out for being links.
  fs::create_symlink(dir / "b.png", dir / "link.png");
  fs::create_directory_symlink(dir / "alpha", dir / "linkdir");

  const auto reply = browse_folder(lib.root(), dir.string(), 0, false);
  ASSERT_TRUE(reply) << format_app_error(reply.error());
  // Case is ignored, so `b.png` comes before `C.jpg`. Accented letters are not sorted with their
  // base letter, which puts both Émile names after `z.mov`.
  EXPECT_EQ(entry_names(*reply),
            (std::vector<std::string>{"alpha/", "empty.png/", "Zeta/", "a.MP4", "b.png", "C.jpg",
                                      "z.mov", "Émile.gif", "émile.webp"}));
  EXPECT_EQ(reply->total, 9);
  EXPECT_EQ(reply->path, dir.string());
  EXPECT_EQ(reply->parent, dir.parent_path().string());
  for (const auto& e : reply->entries) {
    EXPECT_EQ(e.path, (dir / e.name).string());
    // Browsing makes no previews, and none were cached for this folder.
    EXPECT_EQ(e.preview, std::nullopt);
    struct stat st {};
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0);
    // Folders count size 0 in their version.
    EXPECT_EQ(e.version,
              file_version(e.path, e.directory ? 0 : st.st_size, file_time_intervals(st.st_mtim)))
        << e.name;
  }
}

TEST(FolderBrowse, PagesOf120AllFromAnOffsetAndTotalBeforePaging) {
  test::TestLibrary lib;
  const fs::path dir = fs::canonical(lib.dir().path()) / "many";
  // Three digits with leading zeros make the order of the names the order of the numbers.
  for (int i = 0; i < 250; ++i) test::write_file(dir / fmt::format("{:03}.png", i), "x");
  // `all` lifts the limit of 120 but still honours the offset, so 250 files from 5 on give 245. An
  // offset at or past the end gives an empty page, not an error, and the total stays 250.
  struct Case {
    std::uint64_t offset;
    bool all;
    std::size_t count;
    std::string first;
  } cases[] = {
      {0, false, 120, "000.png"}, {120, false, 120, "120.png"}, {240, false, 10, "240.png"},
      {5, true, 245, "005.png"},  {250, false, 0, ""},          {9999, true, 0, ""},
  };
  for (const auto& c : cases) {
    const auto reply = browse_folder(lib.root(), dir.string(), c.offset, c.all).value();
    EXPECT_EQ(reply.total, 250) << c.offset;
    // Stops the test on a wrong size, because `front()` below must not be called on an empty list.
    ASSERT_EQ(reply.entries.size(), c.count) << c.offset;
    if (c.count) EXPECT_EQ(reply.entries.front().name, c.first);
  }
}

TEST(FolderBrowse, HomeFallbacksRootAndUnusableFolders) {
  test::TestLibrary lib;
  const fs::path home = fs::canonical(lib.dir().path()) / "home";
  const fs::path profile = fs::canonical(lib.dir().path()) / "profile";
  fs::create_directories(home);
  fs::create_directories(profile);
  {
    test::ScopedEnv h("HOME", home.c_str());
    EXPECT_EQ(browse_folder(lib.root(), std::nullopt, 0, false)->path, home.string());
  }
  {
    // Without HOME the start folder is taken from USERPROFILE.
    test::ScopedEnv h("HOME", nullptr);
    test::ScopedEnv p("USERPROFILE", profile.c_str());
    EXPECT_EQ(browse_folder(lib.root(), std::nullopt, 0, false)->path, profile.string());
  }
  {
    test::ScopedEnv h("HOME", nullptr);
    test::ScopedEnv p("USERPROFILE", nullptr);
    const auto root = browse_folder(lib.root(), std::nullopt, 0, false).value();
    EXPECT_EQ(root.path, "/");
    // The root has no parent; an empty value says so, where "/" would seem to lead one level up.
    EXPECT_EQ(root.parent, std::nullopt);
  }
  test::write_file(home / "file.png", "x");
  // A folder that was asked for but cannot be listed is an error. The fallbacks above apply when
  // no path is given.
  for (const fs::path& bad : {home / "missing", home / "file.png"}) {
    const auto r = browse_folder(lib.root(), bad.string(), 0, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(format_app_error(r.error()).starts_with("io: ")) << format_app_error(r.error());
  }
}

// The cases go through the rules by rank: folders first, then the name without regard to case,
// then the path. For `A` in `/d2` and `a` in `/d1` the names tie, and the path puts `/d1` first.
TEST(FolderBrowse, OrderOfEntries) {
  // (a, b, a comes first)
  struct Case {
    FolderEntry a;
    FolderEntry b;
    bool a_first;
  } cases[] = {
      {{.path = "/z/z", .name = "z", .directory = true}, {.path = "/a/a", .name = "a"}, true},
      {{.path = "/d/b", .name = "b"}, {.path = "/d/C", .name = "C"}, true},
      {{.path = "/d/ab", .name = "ab"}, {.path = "/d/a", .name = "a"}, false},
      {{.path = "/d2/A", .name = "A"}, {.path = "/d1/a", .name = "a"}, false},
      {{.path = "/d/ÄRGER", .name = "ÄRGER"}, {.path = "/d/b", .name = "b"}, false},
      {{.path = "/d/x", .name = "x"}, {.path = "/d/x", .name = "x"}, false},
  };
  for (const auto& c : cases) {
    // Two identical entries must compare false both ways, as `std::sort` demands of its
    // comparison.
    EXPECT_EQ(compare_folder_entries(c.a, c.b), c.a_first) << c.a.path << " vs " << c.b.path;
  }
}

TEST(FolderBrowse, MediaForTheViewer) {
  test::TestLibrary lib;
  const fs::path outside = fs::canonical(lib.dir().path());
  test::write_file(outside / "v.MKV", "x");
  test::write_file(outside / "n.txt", "x");
  fs::create_symlink(outside / "v.MKV", outside / "via.mkv");
  // Listings leave links out, but a link opened directly is followed and the target's path
  // returned.
  EXPECT_EQ(resolve_media_file(outside / "via.mkv").value(), outside / "v.MKV");
  for (const fs::path& p : {outside / "n.txt", outside}) {
    EXPECT_EQ(format_app_error(resolve_media_file(p).error()), "请选择支持的图片或视频");
  }
  // A missing file gives the disk's error here, unlike the preview call, which has its own message
  // for it.
  EXPECT_TRUE(
      format_app_error(resolve_media_file(outside / "missing.png").error()).starts_with("io: "));
}

}  // namespace
}  // namespace qv::core::file_workspace
