#include "core/visual_profile/validation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/test_library.h"

namespace qv::core::visual_profile {
namespace {

namespace fs = std::filesystem;

std::string error_text(const AppError& e) { return format_app_error(e); }

VisualRule rule(const char* category, const char* value, const char* polarity) {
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
  const std::vector<VisualRule> rules = {
      rule("light", "柔和侧光", "must"), rule("composition", " 主体居中 ", "must"),
      rule("palette", "暖色调", "prefer"), rule("mood", "阴郁", "avoid")};
  EXPECT_EQ(build_validation_prompt(rules, "  咖啡杯 "),
            "一张咖啡杯的图片。整体遵循以下品牌视觉风格规范：\n"
            "必须满足：光线：柔和侧光；构图：主体居中\n"
            "风格倾向：色彩：暖色调\n"
            "避免出现：氛围：阴郁\n"
            "画面内不要出现任何文字。");
  EXPECT_EQ(build_validation_prompt({}, "杯"),
            "一张杯的图片。整体遵循以下品牌视觉风格规范：\n画面内不要出现任何文字。");
  EXPECT_EQ(
      build_validation_prompt({rule("texture", "x", "Must"), rule("mood", "y", "avoid")}, "杯"),
      "一张杯的图片。整体遵循以下品牌视觉风格规范：\n风格倾向：texture：x\n"
      "避免出现：氛围：y\n画面内不要出现任何文字。");
}

TEST(ValidationPath, OnlyFilesInsideTheFolder) {
  test::ScratchDir scratch;
  const fs::path data = scratch.path() / "data";
  const fs::path dir = *validation_image_dir(data);
  EXPECT_TRUE(fs::is_directory(dir));
  const fs::path inside_file = dir / "01ABC.png";
  std::ofstream(inside_file) << "x";
  fs::create_directories(data / "visual-validation-other");
  const fs::path sibling = data / "visual-validation-other" / "a.png";
  std::ofstream(sibling) << "x";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "b.png") << "x";
  fs::create_symlink(sibling, dir / "link.png");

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

TEST(ValidationLink, ProfileIsCheckedAndLinksOnce) {
  test::TestLibrary lib;
  lib.add_asset_row({.id = "V"});
  EXPECT_EQ(error_text(require_visual_profile(lib.db(), "nobody").error()), "视觉设定不存在");
  EXPECT_EQ(error_text(link_validation_asset(lib.db(), "nobody", "V").error()), "视觉设定不存在");
  lib.exec(
      "INSERT INTO project_visual_profiles (id, source_folder_id, name, version, status, "
      "source_scope_hash, source_payload, created_at) VALUES ('P', 'F', 'n', 1, 'archived', 'h', "
      "'[]', 1)");
  EXPECT_TRUE(require_visual_profile(lib.db(), "P"));
  ASSERT_TRUE(link_validation_asset(lib.db(), "P", "V"));
  ASSERT_TRUE(link_validation_asset(lib.db(), "P", "V"));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM visual_profile_assets WHERE role = 'validation'"), 1);
}

}  // namespace
}  // namespace qv::core::visual_profile
