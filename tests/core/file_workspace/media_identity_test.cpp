/*
 * Checks how file names are sorted into images and videos by their extension, and how a chosen
 * path becomes the canonical path of a real media file. The extension checks use names of files
 * that need not exist; the path checks run on files, a folder and a symbolic link in a scratch
 * folder.
 */
#include "core/file_workspace/media_identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/scratch_dir.h"

namespace qv::core::file_workspace {
namespace {

namespace fs = std::filesystem;

TEST(MediaPaths, ExtensionsAreReadFromTheLastDotOfTheName) {
  EXPECT_TRUE(has_image_extension("a/b/photo.PNG"));
  EXPECT_TRUE(has_image_extension("x.tar.jpeg"));
  EXPECT_FALSE(has_image_extension(".png")) << "a leading dot only is no extension";
  EXPECT_FALSE(has_image_extension("photo.tif"));
  EXPECT_FALSE(has_image_extension("photo.mp4"));
  EXPECT_TRUE(has_video_extension("clip.M4V"));
  EXPECT_FALSE(has_video_extension("clip"));
  // The byte 0xFF belongs to the extension, so it is not equal to "mp4".
  EXPECT_FALSE(has_video_extension(std::string("clip.\xFFmp4")));
}

TEST(MediaPaths, CanonicalMediaPathResolvesLinksAndRefusesWhatIsNoMediaFile) {
  test::ScratchDir dir;
  test::write_file(dir / "real.png", "x");
  test::write_file(dir / "notes.txt", "x");
  // A folder with an image's name shows that the extension alone does not qualify.
  fs::create_directories(dir / "folder.png");
  fs::create_symlink(dir / "real.png", dir / "link.png");

  auto through_link = canonical_media_path(dir / "link.png");
  ASSERT_TRUE(through_link);
  EXPECT_EQ(*through_link, fs::canonical(dir / "real.png"));

  const std::pair<fs::path, std::string> refused[] = {
      {dir / "notes.txt", "请选择支持的图片或视频"},
      {dir / "folder.png", "请选择支持的图片或视频"},
      {dir / "missing.png", "原图片不可用，请检查文件权限或重新定位"},
  };
  for (const auto& [path, text] : refused) {
    auto r = canonical_media_path(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(format_app_error(r.error()), text);
  }
}

}  // namespace
}  // namespace qv::core::file_workspace
