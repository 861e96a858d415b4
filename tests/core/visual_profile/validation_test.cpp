/*
 * Checks the steps around a validation picture: writing the prompt from a profile's rules,
 * confining picture paths to one folder, moving a downloaded result into that folder and linking
 * the asset to its profile. The path and move tests work on real scratch directories with symbolic
 * links and two file systems, because the outcome depends on how paths resolve on disk. The link
 * test uses a seeded library and repeats the call to show that it adds no second row.
 */
#include "core/visual_profile/validation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/test_library.h"
#include "core/visual_profile/seed.h"
#include "support/file_env.h"

namespace qv::core::visual_profile {
namespace {

using test::visual::error_text;

namespace fs = std::filesystem;

// Only category, value and polarity vary between the prompt tests; the other fields hold neutral
// values.
VisualRule prompt_rule(const char* category, const char* value, const char* polarity) {
  return VisualRule{.id = "",
                    .category = category,
                    .value = value,
                    .polarity = polarity,
                    .confidence = 0,
                    .supporting_asset_ids = {},
                    .opposing_asset_ids = {},
                    .confirmed_by_user = false};
}

TEST(ValidationPrompt, WorkedExampleAndEdges) {
  // Rules are grouped by polarity and keep their order inside a group. Blanks around a rule's
  // value and around the subject are trimmed.
  const std::vector<VisualRule> rules = {
      prompt_rule("light", "柔和侧光", "must"), prompt_rule("composition", " 主体居中 ", "must"),
      prompt_rule("palette", "暖色调", "prefer"), prompt_rule("mood", "阴郁", "avoid")};
  EXPECT_EQ(build_validation_prompt(rules, "  咖啡杯 "),
            "一张咖啡杯的图片。整体遵循以下品牌视觉风格规范：\n"
            "必须满足：光线：柔和侧光；构图：主体居中\n"
            "风格倾向：色彩：暖色调\n"
            "避免出现：氛围：阴郁\n"
            "画面内不要出现任何文字。");
  // A group without rules leaves out its whole line, heading included.
  EXPECT_EQ(build_validation_prompt({}, "杯"),
            "一张杯的图片。整体遵循以下品牌视觉风格规范：\n画面内不要出现任何文字。");
  // Polarity is matched exactly: "Must" is not "must" and ends up among the preferences. A
  // category without a Chinese label is printed under its own name.
  EXPECT_EQ(build_validation_prompt(
                {prompt_rule("texture", "x", "Must"), prompt_rule("mood", "y", "avoid")}, "杯"),
            "一张杯的图片。整体遵循以下品牌视觉风格规范：\n风格倾向：texture：x\n"
            "避免出现：氛围：y\n画面内不要出现任何文字。");
}

TEST(ValidationPath, OnlyFilesInsideTheFolder) {
  test::ScratchDir scratch;
  const fs::path data = scratch.path() / "data";
  // Asking for the folder also creates it, so the files below can be written at once.
  const fs::path dir = *validation_image_dir(data);
  EXPECT_TRUE(fs::is_directory(dir));
  const fs::path inside_file = dir / "01ABC.png";
  std::ofstream(inside_file) << "x";
  // This name begins with the real folder's name, so a plain text prefix comparison would let its
  // files through.
  fs::create_directories(data / "visual-validation-other");
  const fs::path sibling = data / "visual-validation-other" / "a.png";
  std::ofstream(sibling) << "x";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "b.png") << "x";
  // Lies inside the folder but leads outside, so the check has to follow links before it compares.
  fs::create_symlink(sibling, dir / "link.png");

  // A path that leaves the folder and comes back is accepted, and the canonical form is returned
  // rather than the text passed in.
  auto ok =
      check_validation_image_path(data, (dir / ".." / "visual-validation" / "01ABC.png").string());
  ASSERT_TRUE(ok) << error_text(ok.error());
  EXPECT_EQ(*ok, fs::canonical(inside_file));
  EXPECT_TRUE(check_validation_image_path(data, (dir / "sub" / "b.png").string()));
  for (const fs::path& bad : {sibling, dir / "missing.png", dir, dir / "link.png"}) {
    auto r = check_validation_image_path(data, bad.string());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(error_text(r.error()), "验证图文件不存在或路径非法") << bad;
  }
}

TEST(ValidationMove, AcrossFileSystemsAndTheDownloadFolderGoes) {
  test::ScratchDir disk;
  // A rename cannot cross file systems, so keeping the picture here takes a copy followed by
  // removal of the source.
  test::ScratchDir shm("/dev/shm");  // the poller's temporary folder on a tmpfs
  const fs::path dir = *validation_image_dir(disk.path() / "data");
  const fs::path download = shm.path() / "quorvelle-cloud-01J";
  fs::create_directories(download);
  std::ofstream(download / "result-1.webp") << "RIFFwebp";
  std::ofstream(download / "result-2") << "png bytes";

  auto kept = keep_downloaded_picture(files::real_file_env(), download / "result-1.webp", dir);
  ASSERT_TRUE(kept) << error_text(kept.error());
  EXPECT_EQ(kept->parent_path(), dir);
  EXPECT_EQ(kept->extension(), ".webp");
  // The file gets a new name of 26 characters, the length of a ULID, and keeps only the extension
  // of the download.
  EXPECT_EQ(kept->stem().string().size(), 26u);
  EXPECT_FALSE(fs::exists(download / "result-1.webp"));
  std::ifstream in(*kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "RIFFwebp");
  // Without an extension the result becomes .png. The bytes here are plain text, so the extension
  // is not derived from the content.
  auto bare = keep_downloaded_picture(files::real_file_env(), download / "result-2", dir);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->extension(), ".png");

  // Left alone: a folder that is not the poller's, one that still holds a file, a link.
  const fs::path other = shm.path() / "someone-else";
  fs::create_directories(other);
  remove_download_folder(other, shm.path());
  EXPECT_TRUE(fs::exists(other));
  const fs::path busy = shm.path() / "quorvelle-cloud-busy";
  fs::create_directories(busy);
  std::ofstream(busy / "x") << "x";
  remove_download_folder(busy, shm.path());
  EXPECT_TRUE(fs::exists(busy / "x"));
  // The name fits and the target is an empty directory, so being a link is what protects it.
  const fs::path link = shm.path() / "quorvelle-cloud-link";
  fs::create_directory_symlink(other, link);
  remove_download_folder(link, shm.path());
  EXPECT_TRUE(fs::is_symlink(link));
  // Both results have been moved out, so the folder is empty by now. This call and the last one
  // differ only in the root they pass.
  remove_download_folder(download, disk.path());  // not under the temporary root given
  EXPECT_TRUE(fs::exists(download));
  remove_download_folder(download, shm.path());
  EXPECT_FALSE(fs::exists(download));
}

TEST(ValidationLink, ProfileIsCheckedAndLinksOnce) {
  test::TestLibrary lib;
  lib.add_asset_row({.id = "V"});
  EXPECT_EQ(error_text(require_visual_profile(lib.db(), "nobody").error()), "视觉设定不存在");
  // The asset exists, so the refusal is about the profile.
  EXPECT_EQ(error_text(link_validation_asset(lib.db(), "nobody", "V").error()), "视觉设定不存在");
  // Inserted directly as archived: the profile only has to exist, whatever its status.
  lib.exec(
      "INSERT INTO project_visual_profiles (id, source_folder_id, name, version, status, "
      "source_scope_hash, source_payload, created_at) VALUES ('P', 'F', 'n', 1, 'archived', 'h', "
      "'[]', 1)");
  EXPECT_TRUE(require_visual_profile(lib.db(), "P"));
  ASSERT_TRUE(link_validation_asset(lib.db(), "P", "V"));
  // The repeated link reports success and leaves the one row in place.
  ASSERT_TRUE(link_validation_asset(lib.db(), "P", "V"));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM visual_profile_assets WHERE role = 'validation'"), 1);
}

}  // namespace
}  // namespace qv::core::visual_profile
