#include "core/assets/rename_target.h"

#include <gtest/gtest.h>

#include "common/scratch_dir.h"

namespace qv::core::assets {
namespace {

namespace fs = std::filesystem;
using qv::test::ScratchDir;
using qv::test::write_file;

TEST(RenameTarget, PlainCases) {
  ScratchDir dir;
  write_file(dir / "a.png", "A");
  EXPECT_EQ(rename_target_path(dir / "a.png", "b", "01HZX9ABC"), dir / "b.png");
  EXPECT_EQ(rename_target_path(dir / "a.png", "a", "01HZX9ABC"), dir / "a.png");
  write_file(dir / "noext", "N");
  EXPECT_EQ(rename_target_path(dir / "noext", "other", "01HZX9ABC"), dir / "other");
  EXPECT_EQ(rename_target_path("a.png", "b", "01HZX9"), fs::path("./b.png"));
  write_file(dir / "b.png", "B");
  EXPECT_EQ(rename_target_path(dir / "a.png", "b", "01HZX9ABC"), dir / "b_01HZX9.png");
}

// Three assets imported minutes apart share the first six id characters; renaming all three to
// one name must leave three distinct files, never replacing one.
TEST(RenameTarget, ThreeAssetsToOneNameNeverReplace) {
  ScratchDir dir;
  const std::vector<std::pair<std::string, std::string>> assets = {
      {"01HZX9AAAA", "first"}, {"01HZX9BBBB", "second"}, {"01HZX9CCCC", "third"}};
  std::vector<fs::path> moved;
  for (const auto& [id, content] : assets) {
    write_file(dir / (id + ".png"), content);
    auto target = move_to_rename_target(files::real_file_env(), dir / (id + ".png"), "cat", id);
    ASSERT_TRUE(target) << format_app_error(target.error());
    moved.push_back(*target);
  }
  EXPECT_EQ(moved[0], dir / "cat.png");
  EXPECT_EQ(moved[1], dir / "cat_01HZX9.png");
  EXPECT_EQ(moved[2], dir / "cat_01HZX9C.png");
  EXPECT_EQ(qv::test::read_file(moved[0]), "first");
  EXPECT_EQ(qv::test::read_file(moved[1]), "second");
  EXPECT_EQ(qv::test::read_file(moved[2]), "third");

  // Renaming the second to the same name again leaves it where it is.
  auto again = move_to_rename_target(files::real_file_env(), moved[1], "cat", "01HZX9BBBB");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, moved[1]);

  // A short id that is used up goes on with a counter.
  write_file(dir / "x.png", "x");
  write_file(dir / "dog.png", "d");
  write_file(dir / "dog_ab.png", "d");
  EXPECT_EQ(rename_target_path(dir / "x.png", "dog", "ab"), dir / "dog_ab_2.png");
}

TEST(RenameTarget, DanglingLinkCountsAsTaken) {
  ScratchDir dir;
  write_file(dir / "a.png", "A");
  fs::create_symlink(dir / "missing", dir / "b.png");
  EXPECT_EQ(rename_target_path(dir / "a.png", "b", "01HZX9ABC"), dir / "b_01HZX9.png");
}

}  // namespace
}  // namespace qv::core::assets
