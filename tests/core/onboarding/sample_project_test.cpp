// The guide's sample project on a real library with the shipped samples.
#include "core/onboarding/sample_project.h"

#include <gtest/gtest.h>

#include "common/build_paths.h"
#include "common/test_library.h"

namespace qv::core::onboarding {
namespace {

namespace fs = std::filesystem;

const fs::path kSamples = fs::path(QV_SOURCE_DIR) / "resources" / "samples";

// The id passed in decides everything: the first call creates the project under it, and the second
// finds that project and reports it without importing again.
TEST(SampleProjectTest, MadeOnceThenReturnedAsItIs) {
  test::TestLibrary lib;
  auto first = create_onboarding_project(lib.paths(), nullptr, lib.db(), kSamples, "onboarding-");
  ASSERT_TRUE(first) << format_app_error(first.error());
  EXPECT_EQ(first->imported_count, 2);
  EXPECT_EQ(first->member_count, 2);
  EXPECT_EQ(first->project.name, "我的第一次创作");
  // The workspace path is a fixed prefix followed by the project id, here the bare "onboarding-".
  EXPECT_EQ(first->project.workspace_path, "onboarding:v2:onboarding-");
  EXPECT_EQ(first->project.kind, "blank");
  // group_concat promises no order of its own, so the names are sorted in the inner query.
  EXPECT_EQ(lib.text("SELECT group_concat(name,'|') FROM (SELECT name FROM assets ORDER BY name)"),
            "示例 · 护发产品|示例 · 蓝色配色参考");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses WHERE kind='caption' AND "
                      "provider='bundled-example'"),
            2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_canvases WHERE project_id='onboarding-'"), 1);

  auto again = create_onboarding_project(lib.paths(), nullptr, lib.db(), kSamples, "onboarding-");
  ASSERT_TRUE(again);
  // Nothing is imported this time, but the member count still gives what the project holds.
  EXPECT_EQ(again->imported_count, 0);
  EXPECT_EQ(again->member_count, 2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 2);
  EXPECT_TRUE(
      serialize_onboarding_project(*again).starts_with(R"({"project":{"id":"onboarding-",)"));
}

// Each call shows which check comes first: the bad ids are reported even though the samples folder
// is missing too.
TEST(SampleProjectTest, RefusalsComeInTheirOrder) {
  test::TestLibrary lib;
  lib.add_project("onboarding-mine");
  auto error = [&](const std::string& id, const fs::path& samples) {
    auto r = create_onboarding_project(lib.paths(), nullptr, lib.db(), samples, id);
    return r ? std::string() : format_app_error(r.error());
  };
  const fs::path nowhere = lib.dir().path() / "none";
  // The prefix is right, but 11 + 70 makes 81 characters, which is too long. The next id is short
  // enough and lacks the prefix.
  EXPECT_EQ(error("onboarding-" + std::string(70, 'x'), nowhere), "无效的示例项目标识");
  EXPECT_EQ(error("sample-12345", nowhere), "无效的示例项目标识");
  EXPECT_EQ(error("onboarding-1", nowhere), "示例素材缺失，请重新安装或使用自己的图片开始");
  // The id is valid and the samples exist, but the project was added by the test and not by the
  // guide, so it must not be taken over.
  EXPECT_EQ(error("onboarding-mine", kSamples), "此项目不是引导示例项目");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 0);
}

}  // namespace
}  // namespace qv::core::onboarding
