/*
 * Checks how a path outside the library is turned into the file the library now uses for it, and
 * when that is refused. The fixture writes the two tables behind this itself: an accepted
 * fingerprint for a reference, and the paths an asset is known by. The tests put files on disk,
 * register them, and put questions about them to the lookup functions. The order matters: a
 * fingerprint is taken from the file at registration, so the file must be written first, and a
 * later write to it is what makes it count as changed.
 */
#include "core/file_workspace/external_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_library.h"
#include "core/file_workspace/media_identity.h"
#include "core/file_workspace/moves.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using core::file_workspace::canonical_media_path;
using core::file_workspace::check_external_reference_unchanged;
using core::file_workspace::find_external_by_path;
using core::file_workspace::fingerprint_file;
using core::file_workspace::fingerprint_if_present;
using core::file_workspace::has_image_extension;
using core::file_workspace::has_video_extension;
using core::file_workspace::list_external_store_paths;
using core::file_workspace::resolve_reference_paths;

class ExternalFilesTest : public ::testing::Test {
 protected:
  // An external reference `id` whose current file is `file`, registered under `paths` too.
  void add_reference(const std::string& id, const fs::path& file,
                     const std::vector<fs::path>& old_paths = {}) {
    lib_.add_asset_at(id, file);
    // The content at this moment becomes the accepted one, so `file` must already exist.
    const std::string fp = fingerprint_file(file).value();
    lib_.exec("INSERT INTO external_assets (asset_id, fingerprint) VALUES ('" + id + "', '" + fp +
              "')");
    register_path(id, file);
    for (const auto& p : old_paths) register_path(id, p);
  }
  // Adds a path without a fingerprint. Used alone it gives an asset that has an outside path but
  // no accepted content to compare. Both values are pasted into the SQL text, so neither may
  // contain a single quote.
  void register_path(const std::string& id, const fs::path& p) {
    lib_.exec("INSERT INTO external_asset_paths (asset_id, path) VALUES ('" + id + "', '" +
              p.string() + "')");
  }
  // A sibling of the library's root, so in the same scratch space but not under the library.
  fs::path outside(const std::string& name) const { return lib_.root().parent_path() / name; }
  // Folds success and failure into one string; the prefix keeps a message from passing for a path.
  std::string resolve(const fs::path& p) {
    auto r = check_external_reference_unchanged(lib_.db(), p.string());
    return r ? *r : "error: " + format_app_error(r.error());
  }

  TestLibrary lib_;
};

TEST_F(ExternalFilesTest, ReferencePathsResolveToTheCurrentFileWhileItIsUnchanged) {
  const fs::path now = outside("now.png");
  write_file(now, "accepted");
  // `before.png` is not created on disk. It serves purely as a key that leads to `now.png`.
  add_reference("moved", now, {outside("before.png")});
  // A reference copied into the library: its outside path leads to the stored copy unchecked.
  const fs::path copy = lib_.root() / "images" / "copy.png";
  lib_.add_asset_at("copied", copy);
  register_path("copied", outside("was-outside.png"));
  const fs::path plain = lib_.root() / "images" / "plain.png";
  lib_.add_asset_at("plain", plain);

  EXPECT_EQ(resolve(now), now.string());
  EXPECT_EQ(resolve(outside("before.png")), now.string());
  EXPECT_EQ(resolve(outside("was-outside.png")), copy.string());
  EXPECT_EQ(resolve(plain), plain.string());
  // An unknown path comes back as given, not as an error.
  EXPECT_EQ(resolve("/not/registered.png"), "/not/registered.png");
  EXPECT_EQ(
      resolve_reference_paths(lib_.db(), {outside("before.png").string(), plain.string()}).value(),
      (std::vector<std::string>{now.string(), plain.string()}));

  // The stored fingerprint still belongs to "accepted", so both registered paths are refused now.
  write_file(now, "edited");
  const std::string changed =
      "error: 外部参考图已修改，请先在本机文件浏览器的「外部引用」中确认更新";
  EXPECT_EQ(resolve(now), changed);
  EXPECT_EQ(resolve(outside("before.png")), changed);
  // The first failure ends a list.
  EXPECT_FALSE(resolve_reference_paths(lib_.db(), {plain.string(), now.string()}).has_value());

  fs::remove(now);
  EXPECT_EQ(resolve(now), "error: 原图片不可用，请检查文件权限或重新定位");
}

TEST_F(ExternalFilesTest, StoredPathsOfReferencesOnly) {
  const fs::path a = outside("a.png");
  const fs::path b = outside("b.jpg");
  write_file(a, "a");
  write_file(b, "b");
  add_reference("ra", a);
  add_reference("rb", b);
  // An asset without a row in `external_assets`, which the list must leave out.
  lib_.add_asset("library");
  auto paths = list_external_store_paths(lib_.db()).value();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{a.string(), b.string()}));
}

TEST_F(ExternalFilesTest, MediaFilesByExtensionAndCanonicalForm) {
  // What follows the last dot decides, in upper or lower case: `a.png.txt` is no media file,
  // `a.txt.gif` is an image. The name `.png` is all stem and has no extension.
  struct Case {
    const char* name;
    bool image;
    bool video;
  } cases[] = {
      {"a.png", true, false},      {"a.PNG", true, false},     {"a.JpEg", true, false},
      {"a.webp", true, false},     {"a.M4V", false, true},     {"a.mkv", false, true},
      {".png", false, false},      {"a.", false, false},       {"a", false, false},
      {"a.png.txt", false, false}, {"a.txt.gif", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_image_extension(c.name), c.image) << c.name;
    EXPECT_EQ(has_video_extension(c.name), c.video) << c.name;
  }

  const fs::path pic = outside("pic.PNG");
  write_file(pic, "p");
  write_file(outside("notes.txt"), "t");
  // Has an image's extension but is a folder, so the name alone must not be enough.
  fs::create_directories(outside("folder.png"));
  fs::create_symlink(pic, outside("link.gif"));
  EXPECT_EQ(canonical_media_path(outside("link.gif")).value(), fs::canonical(pic));
  auto error_of = [](const fs::path& p) {
    auto r = canonical_media_path(p);
    return r ? std::string("ok") : format_app_error(r.error());
  };
  EXPECT_EQ(error_of(outside("notes.txt")), "请选择支持的图片或视频");
  EXPECT_EQ(error_of(outside("folder.png")), "请选择支持的图片或视频");
  EXPECT_EQ(error_of(outside("missing.png")), "原图片不可用，请检查文件权限或重新定位");
}

TEST_F(ExternalFilesTest, LookupsByPathAndExpectedFingerprints) {
  const fs::path now = outside("now.png");
  write_file(now, "accepted");
  add_reference("ref", now, {outside("old.png")});
  const fs::path copy = lib_.root() / "images" / "copy.png";
  lib_.add_asset_at("copied", copy);
  register_path("copied", outside("was.png"));
  {
    auto conn = lib_.db().lock();
    const auto by_old = find_external_by_path(conn, outside("old.png").string()).value();
    EXPECT_EQ(by_old.asset_id, "ref");
    EXPECT_EQ(by_old.fingerprint, fingerprint_file(now).value());
    EXPECT_EQ(by_old.store_path, now.string());
    const auto by_copied = find_external_by_path(conn, outside("was.png").string()).value();
    // The missing fingerprint leaves the field empty; the lookup itself still succeeds.
    EXPECT_EQ(by_copied.fingerprint, std::nullopt);
    EXPECT_EQ(by_copied.store_path, copy.string());
    const auto none = find_external_by_path(conn, "/nowhere.png");
    ASSERT_FALSE(none);
    // An unknown path is a no-rows error, which a caller can tell from a failed query.
    EXPECT_TRUE(none.error().db_error() && none.error().db_error()->is_no_rows());
  }
  const std::string fp = fingerprint_file(now).value();
  // The expected value comes back when it was given, the file is there and the content matches.
  // Otherwise the result is empty, not an error.
  struct Case {
    std::optional<std::string> expected;
    fs::path path;
    std::optional<std::string> result;
  } cases[] = {
      {std::nullopt, now, std::nullopt},
      {fp, now, fp},
      {"0000", now, std::nullopt},
      {fp, outside("missing.png"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprint_if_present(c.expected, c.path), c.result);
}

}  // namespace
}  // namespace qv::test
