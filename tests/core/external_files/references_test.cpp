// Outside files used in place: registering, status, relocating or accepting new content, and
// copying into the library, on a real library with real pictures and videos.
#include "core/external_files/references.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/pictures.h"
#include "common/test_library.h"
#include "core/file_workspace/external_files.h"
#include "core/file_workspace/moves.h"
#include "media/tools.h"
#include "platform/process.h"

namespace qv::core::external_files {
namespace {
namespace fs = std::filesystem;
using file_workspace::check_external_reference_unchanged;
using file_workspace::fingerprint_file;

// Gives "ok" or the formatted error, so successes and failures can be compared as plain strings.
template <class T>
std::string outcome_text(const Result<T>& r) {
  return r ? std::string("ok") : format_app_error(r.error());
}

// Makes a one-second clip of 160 by 120 pixels at 10 frames per second, which are the facts later
// tests expect. EXPECT is used because the ASSERT macros need a function that returns void. A
// failed run is therefore reported, but the path is returned all the same.
fs::path make_test_video(const fs::path& out) {
  platform::ProcessOptions opts;
  opts.program = media::resolve_media_tool(media::MediaTool::FFmpeg).value();
  opts.args = {
      "-v", "error", "-y",   "-f",      "lavfi",    "-i",      "testsrc=size=160x120:rate=10",
      "-t", "1",     "-c:v", "libx264", "-pix_fmt", "yuv420p", out.string()};
  auto run = platform::run_process(opts, {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(run && run->status.success()) << (run ? run->err : format_app_error(run.error()));
  return out;
}

// Keeps the outside files in a folder next to the library's own data, and wraps the calls so that
// tests work with paths and ids.
class ReferencesTest : public ::testing::Test {
 protected:
  // Creates the parent folder but not the file itself, so a test can also use the result as a path
  // where nothing exists. It is canonical because stored paths are compared as text.
  fs::path outside(const std::string& name) {
    const fs::path p = fs::canonical(lib_.dir().path()) / "outside" / name;
    fs::create_directories(p.parent_path());
    return p;
  }
  // The seed and size decide the content: equal arguments give pictures with equal fingerprints,
  // and another seed stands for an edit.
  fs::path picture(const std::string& name, int seed, std::uint32_t w = 64, std::uint32_t h = 48) {
    const fs::path p = outside(name);
    test::write_file(p, test::photo_bytes(w, h, seed));
    return p;
  }
  Result<assets::Asset> reference(const fs::path& p) {
    return reference_external_file(lib_.db(), lib_.paths(), p.string());
  }
  // Returns the status word, or the error text when the id has no reference, so both can be
  // compared in one line.
  std::string status(const std::string& id) {
    auto r = external_reference_status(lib_.db(), id);
    return r ? r->second : format_app_error(r.error());
  }
  std::int64_t rows(const std::string& table) {
    return lib_.count("SELECT COUNT(*) FROM " + table);
  }

  test::TestLibrary lib_;
};

TEST_F(ReferencesTest, RegisteringRecordsAHiddenAssetOncePerPath) {
  const fs::path pic = picture("Sunset.PNG", 1, 80, 60);
  const auto asset = reference(pic);
  ASSERT_TRUE(asset) << outcome_text(asset);
  // The name is the file name without its extension, with its case kept, while the extension is
  // stored in lower case.
  EXPECT_EQ(asset->name, "Sunset");
  EXPECT_EQ(asset->ext, "png");
  EXPECT_EQ(asset->origin_path, pic.string());
  EXPECT_EQ(asset->store_path, pic.string());
  EXPECT_EQ(asset->size, static_cast<std::int64_t>(fs::file_size(pic)));
  EXPECT_EQ(asset->width, 80);
  EXPECT_EQ(asset->height, 60);
  EXPECT_EQ(asset->duration, std::nullopt);
  EXPECT_EQ(asset->source, "external");
  EXPECT_TRUE(asset->library_hidden);
  ASSERT_TRUE(asset->thumb_path);
  // The preview goes into a folder of its own inside the library; the picture itself stays where
  // it is.
  EXPECT_EQ(fs::path(*asset->thumb_path).parent_path(), lib_.root() / "external-previews");
  EXPECT_TRUE(fs::is_regular_file(*asset->thumb_path));
  EXPECT_EQ(lib_.text("SELECT fingerprint FROM external_assets WHERE asset_id='" + asset->id + "'"),
            fingerprint_file(pic).value());
  EXPECT_EQ(lib_.text("SELECT path FROM external_asset_paths WHERE asset_id='" + asset->id + "'"),
            pic.string());
  // The side-record export hears of it through the schema.
  EXPECT_EQ(
      lib_.count("SELECT COUNT(*) FROM creative_file_queue WHERE asset_id='" + asset->id + "'"), 1);

  // Again, and through a link: the same asset, nothing new written.
  fs::create_symlink(pic, outside("link.png"));
  EXPECT_EQ(reference(pic)->id, asset->id);
  // The link leads to the registered file and gives its asset, so paths are resolved before they
  // are looked up.
  EXPECT_EQ(reference(outside("link.png"))->id, asset->id);
  EXPECT_EQ(rows("assets"), 1);
  EXPECT_EQ(rows("external_asset_paths"), 1);

  // A copy elsewhere is a reference of its own with the same fingerprint.
  fs::copy_file(pic, outside("copy.png"));
  // Identity goes by path and not by content: equal bytes at a second place make a second asset.
  const auto copy = reference(outside("copy.png"));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->id, asset->id);
  EXPECT_EQ(lib_.count("SELECT COUNT(DISTINCT fingerprint) FROM external_assets"), 1);
  EXPECT_EQ(lib_.text("PRAGMA integrity_check"), "ok");
}

TEST_F(ReferencesTest, LibraryFilesAndWhatIsNoMediaFile) {
  const fs::path stored = lib_.add_asset("lib1");
  // This file lies in the library folder but has no asset, unlike the stored one, so it can be
  // neither returned nor registered as an outside file.
  const fs::path other = lib_.root() / "images" / "loose.png";
  test::write_file(other, test::photo_bytes(8, 8, 1));
  // A folder with a picture's extension, which must be refused although its name looks right.
  fs::create_directories(outside("folder.png"));
  test::write_file(outside("notes.txt"), "t");

  // For a file that is already a library asset, the call returns that asset and creates no
  // reference.
  EXPECT_EQ(reference(stored)->id, "lib1");
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {other, "这是库内文件，请从素材库引用"},
      {outside("notes.txt"), "请选择支持的图片或视频"},
      {outside("folder.png"), "请选择支持的图片或视频"},
      {outside("missing.png"), "原图片不可用，请检查文件权限或重新定位"},
      // A picture that cannot be decoded has no preview, and is no reference.
      {[&] {
         test::write_file(outside("junk.png"), "junk");
         return outside("junk.png");
       }(),
       "media: "},
  };
  for (const auto& c : cases) {
    // Only the beginning is compared, because the text after "media: " comes from the failed
    // decoding.
    EXPECT_TRUE(outcome_text(reference(c.path)).starts_with(c.error)) << c.path;
  }
  // The one row is lib1. The refused files, including the one that failed while its preview was
  // made, leave nothing behind.
  EXPECT_EQ(rows("assets"), 1);
  EXPECT_EQ(rows("external_assets"), 0);
}

TEST_F(ReferencesTest, VideoReferenceCarriesItsDuration) {
  const fs::path video = make_test_video(outside("clip.mp4"));
  const auto asset = reference(video);
  ASSERT_TRUE(asset) << outcome_text(asset);
  EXPECT_EQ(asset->ext, "mp4");
  EXPECT_EQ(asset->width, 160);
  ASSERT_TRUE(asset->duration);
  // The tolerance allows for a container that reports slightly more or less than one second.
  EXPECT_NEAR(*asset->duration, 1.0, 0.2);
  ASSERT_TRUE(asset->thumb_path);
  EXPECT_TRUE(fs::is_regular_file(*asset->thumb_path));
}

TEST_F(ReferencesTest, EditedMovedAndDeletedFilesAndTheProjectList) {
  const fs::path a = picture("a.png", 1);
  const fs::path b = picture("b.png", 2);
  const fs::path c = picture("c.png", 3);
  const auto ra = reference(a).value();
  const auto rb = reference(b).value();
  const auto rc = reference(c).value();
  lib_.add_project("p1");
  for (const auto* id : {&ra.id, &rb.id, &rc.id}) lib_.add_member("p1", *id);
  // A project member without a reference, which must not appear in the list below.
  lib_.add_asset("plain");
  lib_.add_member("p1", "plain");

  test::write_file(b, test::photo_bytes(64, 48, 9));  // edited
  fs::remove(c);
  // The path exists again, but as a folder. It must still count as missing, so a mere test for
  // existence is not enough.
  fs::create_directories(c);  // replaced by a folder

  EXPECT_EQ(status(ra.id), "available");
  EXPECT_EQ(status(rb.id), "changed");
  EXPECT_EQ(status(rc.id), "missing");
  EXPECT_EQ(status("nope"), "引用不存在");
  // Registering a changed file again does not return the old asset, whose fingerprint no longer
  // fits. The user has to confirm the update first.
  EXPECT_EQ(outcome_text(reference(b)), "原图片内容已变化，请在「外部引用」中确认更新后再使用");
  EXPECT_EQ(outcome_text(check_external_reference_unchanged(lib_.db(), b.string())),
            "外部参考图已修改，请先在本机文件浏览器的「外部引用」中确认更新");

  const auto listed = list_project_references(lib_.db(), "p1").value();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : listed) got.emplace_back(r.asset.id, r.status);
  // The ids are made at run time and the list's order is not part of this test, so both sides are
  // sorted before they are compared.
  std::sort(got.begin(), got.end());
  std::vector<std::pair<std::string, std::string>> want = {
      {ra.id, "available"}, {rb.id, "changed"}, {rc.id, "missing"}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(list_project_references(lib_.db(), "unknown").value().empty());
}

// Starts each test with one registered picture that already has an analysis and colours. These
// represent data derived from the content, and the tests watch whether an update keeps or clears
// them.
class ReferenceUpdateTest : public ReferencesTest {
 protected:
  void SetUp() override {
    original_ = picture("orig.png", 1);
    id_ = reference(original_).value().id;
    lib_.exec("INSERT INTO analyses(id,asset_id,kind,payload,provider,created_at) VALUES('an1','" +
              id_ + "','caption','{}','codex',1)");
    lib_.exec("UPDATE assets SET colors='[\"red\"]' WHERE id='" + id_ + "'");
  }
  // With accept false the new path must hold the same content as before; with accept true
  // different content is taken over as well.
  Result<assets::Asset> update(const fs::path& p, bool accept) {
    return update_external_reference(lib_.db(), lib_.paths(), id_, p.string(), accept);
  }
  std::int64_t analyses() {
    return lib_.count("SELECT COUNT(*) FROM analyses WHERE asset_id='" + id_ + "'");
  }
  fs::path original_;
  std::string id_;
};

TEST_F(ReferenceUpdateTest, RelocatingToTheSameContentKeepsWhatWasDerived) {
  const fs::path moved = outside("moved/orig.png");
  fs::create_directories(moved.parent_path());
  fs::rename(original_, moved);
  EXPECT_EQ(status(id_), "missing");
  // The content is the same, so accept is not needed, and the analysis and colours below remain
  // valid.
  const auto asset = update(moved, false);
  ASSERT_TRUE(asset) << outcome_text(asset);
  EXPECT_EQ(asset->store_path, moved.string());
  EXPECT_EQ(asset->origin_path, moved.string());
  EXPECT_EQ(status(id_), "available");
  EXPECT_EQ(analyses(), 1);
  EXPECT_EQ(asset->colors, "[\"red\"]");
  // The old path now leads to the new place.
  EXPECT_EQ(check_external_reference_unchanged(lib_.db(), original_.string()).value(),
            moved.string());
  // Back to an old path of its own: no second row for it.
  fs::copy_file(moved, original_);
  ASSERT_TRUE(update(original_, false));
  // Two rows, one for each place the file has been. Returning to the first reuses its row.
  EXPECT_EQ(rows("external_asset_paths"), 2);
}

TEST_F(ReferenceUpdateTest, NewContentOnlyWhenAcceptedAndThenDerivedDataGoes) {
  // The edit changes the size from 64 by 48 to 96 by 64, so the width shows later whether the
  // facts were read again.
  test::write_file(original_, test::photo_bytes(96, 64, 7));
  EXPECT_EQ(outcome_text(update(original_, false)),
            "图片内容与原引用不同，请选择原图片；修改后的图片需使用「更新引用」");
  // The refused update must not clear anything that was derived from the old content.
  EXPECT_EQ(analyses(), 1);

  const auto asset = update(original_, true);
  ASSERT_TRUE(asset) << outcome_text(asset);
  EXPECT_EQ(asset->width, 96);
  // Colours and analyses describe the old picture, so they go once the new content is accepted.
  EXPECT_EQ(asset->colors, std::nullopt);
  EXPECT_EQ(analyses(), 0);
  EXPECT_EQ(status(id_), "available");

  // Accepting unchanged content keeps what is there.
  lib_.exec("INSERT INTO analyses(id,asset_id,kind,payload,provider,created_at) VALUES('an2','" +
            id_ + "','caption','{}','codex',1)");
  // What clears the data is a different fingerprint and not the accept flag, so this second
  // analysis stays.
  ASSERT_TRUE(update(original_, true));
  EXPECT_EQ(analyses(), 1);
}

TEST_F(ReferenceUpdateTest, RefusedTargets) {
  // With seed 1 and the same size its fingerprint equals the original's. The refusal can therefore
  // only come from the path, which belongs to another asset.
  const fs::path other = picture("other.png", 1);  // same content, another reference
  ASSERT_TRUE(reference(other));
  // This row passes accept as true, which shows that accepting new content does not open the
  // library's own files as targets.
  const fs::path stored = lib_.add_asset("lib1");
  const fs::path in_images = lib_.root() / "images" / "loose.png";
  test::write_file(in_images, test::photo_bytes(64, 48, 1));
  const fs::path video = make_test_video(outside("clip.mp4"));
  struct Case {
    fs::path path;
    bool accept;
    std::string error;
  } cases[] = {
      {other, false, "该路径已用于其他素材引用"},
      {stored, true, "重新定位请选择库外原图片"},
      {in_images, false, "重新定位请选择库外原图片"},
      {outside("none.png"), false, "原图片不可用，请检查文件权限或重新定位"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(update(c.path, c.accept)), c.error) << c.path;
  // lib1 is an asset but not a reference, so the lookup finds no row and the database error is
  // passed on.
  EXPECT_EQ(outcome_text(update_external_reference(lib_.db(), lib_.paths(), "lib1",
                                                   original_.string(), false)),
            "db: Query returned no rows");
  EXPECT_EQ(analyses(), 1);

  // A picture reference may become a video: the file's facts follow.
  const auto asset = update(video, true);
  ASSERT_TRUE(asset) << outcome_text(asset);
  EXPECT_EQ(asset->ext, "mp4");
  EXPECT_TRUE(asset->duration.has_value());
  EXPECT_EQ(asset->width, 160);
}

TEST_F(ReferenceUpdateTest, CopyIntoTheLibraryEndsTheReference) {
  const auto copied = copy_external_into_library(lib_.db(), lib_.paths(), nullptr, id_);
  ASSERT_TRUE(copied) << outcome_text(copied);
  // The asset keeps its id but turns from a hidden outside reference into a visible library item,
  // with origin_path still naming the outside file.
  EXPECT_EQ(copied->source, "imported");
  EXPECT_FALSE(copied->library_hidden);
  EXPECT_EQ(copied->origin_path, original_.string());
  ASSERT_TRUE(copied->store_path);
  const fs::path stored = *copied->store_path;
  // The stored file is named after the asset id, so names of outside files cannot collide in the
  // library.
  EXPECT_EQ(stored.filename(), id_ + ".png");
  EXPECT_TRUE(stored.string().starts_with((lib_.root() / "images").string()));
  EXPECT_EQ(fingerprint_file(stored).value(), fingerprint_file(original_).value());
  EXPECT_TRUE(fs::exists(original_));
  ASSERT_TRUE(copied->thumb_path);
  EXPECT_TRUE(fs::is_regular_file(*copied->thumb_path));
  EXPECT_EQ(rows("external_assets"), 0);
  // The reference row is gone but its path row stays. That row is what lets the outside path find
  // this asset again further down.
  EXPECT_EQ(rows("external_asset_paths"), 1);

  // Again: the stored asset as it is, nothing copied; the outside path still leads to it.
  EXPECT_EQ(copy_external_into_library(lib_.db(), lib_.paths(), nullptr, id_).value(), *copied);
  // One file in the folder proves that the second call did not copy again.
  EXPECT_EQ(test::files_under(stored.parent_path()).size(), 1u);
  EXPECT_EQ(reference(original_)->id, id_);
  EXPECT_EQ(outcome_text(copy_external_into_library(lib_.db(), lib_.paths(), nullptr, "nope")),
            "素材不存在");
}

TEST_F(ReferenceUpdateTest, CopyRefusesChangedFilesAndNeverOverwrites) {
  // The target already taken: nothing is overwritten and the reference stays.
  lib_.paths().store_dir = fs::canonical(lib_.dir().path()) / "inbox";
  fs::create_directories(*lib_.paths().store_dir);
  // The copy will be named after the id, so a file with that name blocks exactly the target.
  const fs::path taken = *lib_.paths().store_dir / (id_ + ".png");
  test::write_file(taken, "someone else's");
  EXPECT_TRUE(outcome_text(copy_external_into_library(lib_.db(), lib_.paths(), nullptr, id_))
                  .starts_with("io: "));
  EXPECT_EQ(test::read_file(taken), "someone else's");
  // Clears the way, so that the next refusal is due to the changed content and not to the taken
  // name.
  fs::remove(taken);

  test::write_file(original_, test::photo_bytes(64, 48, 8));
  EXPECT_EQ(outcome_text(copy_external_into_library(lib_.db(), lib_.paths(), nullptr, id_)),
            "外部参考图已修改，请先在本机文件浏览器的「外部引用」中确认更新");
  // The changed file is refused without leaving a partial copy in the store folder.
  EXPECT_EQ(test::names_in(*lib_.paths().store_dir), std::vector<std::string>{});
  // After both failures the asset is still an outside reference, so the user can confirm the
  // update and try again.
  EXPECT_EQ(rows("external_assets"), 1);
  EXPECT_EQ(lib_.text("SELECT source FROM assets WHERE id='" + id_ + "'"), "external");
}

}  // namespace
}  // namespace qv::core::external_files
