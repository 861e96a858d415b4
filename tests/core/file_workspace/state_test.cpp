/*
 * Checks how a folder for files is settled on first need, through a state object that holds a
 * config, a settings path and a default root. With no root configured, the default is created,
 * stored in the state in canonical form and written to the settings file. A configured root is
 * resolved for the caller but stays as given in the config, and a refusal leaves the settings file
 * unwritten. Each test builds its state in its own scratch folder, so they can run in either
 * order.
 */
#include "core/file_workspace/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/scratch_dir.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using core::file_workspace::current_file_root;
using core::file_workspace::FileWorkspaceConfig;
using core::file_workspace::FileWorkspaceState;
using core::file_workspace::require_file_root;
using ::testing::StartsWith;

TEST(RequireFileRoot, FirstUseCreatesAndRecordsTheDefaultRoot) {
  ScratchDir dir;
  FileWorkspaceConfig config;
  config.places = {dir / "place"};
  // The ids are given out of order, so that finding a-1 before b-2 in the saved file shows the
  // writer sorted them.
  config.projects = {{"b-2", dir / "pb"}, {"a-1", dir / "pa"}};
  FileWorkspaceState state(dir / "appdata" / "file-workspace.json", dir / "QuorvelleLibrary",
                           config);
  EXPECT_EQ(current_file_root(state), dir / "QuorvelleLibrary");

  auto root = require_file_root(state);
  ASSERT_TRUE(root) << format_app_error(root.error());
  EXPECT_EQ(*root, fs::canonical(dir / "QuorvelleLibrary"));
  EXPECT_EQ(current_file_root(state), *root);

  const std::string text = read_file(dir / "appdata" / "file-workspace.json");
  // ordered_json keeps members as they stand in the text; plain json would sort the keys while
  // parsing and make the order check below pass for unsorted output too.
  auto saved = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(saved["root"], root->string());
  EXPECT_EQ(saved["places"][0], (dir / "place").string());
  std::vector<std::string> keys;
  for (auto& [k, v] : saved["projects"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a-1", "b-2"}));
  EXPECT_THAT(text, StartsWith("{\n  \"root\": ")) << "pretty, members in declaration order";
  // No temporaries or probe files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "appdata"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(*root), fs::directory_iterator()), 0);
}

TEST(RequireFileRoot, ConfiguredRootIsUsedAsIsAndNeverRewritten) {
  ScratchDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  FileWorkspaceConfig config;
  config.root = dir / "alias";
  FileWorkspaceState state(dir / "file-workspace.json", dir / "default", config);
  auto root = require_file_root(state);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, fs::canonical(dir / "real"));
  // The caller gets the resolved target, while the config must keep the link, so that pointing the
  // link elsewhere later still takes effect.
  EXPECT_EQ(*file_workspace_config_snapshot(state).root, dir / "alias");
  EXPECT_FALSE(fs::exists(dir / "file-workspace.json"));
}

TEST(RequireFileRoot, MissingOrUnwritableRootsAreRefused) {
  ScratchDir dir;
  {
    FileWorkspaceConfig config;
    config.root = dir / "gone";
    FileWorkspaceState state(dir / "fw.json", dir / "default", config);
    auto r = require_file_root(state);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        format_app_error(r.error()),
        "FILE_ROOT_REQUIRED:资料目录不可用，请重新连接或选择位置：" + (dir / "gone").string());
  }
  // A default root below a plain file cannot be made, whoever runs the test.
  write_file(dir / "ro", "a file, not a folder");
  FileWorkspaceState state(dir / "fw.json", dir / "ro" / "QuorvelleLibrary", FileWorkspaceConfig{});
  auto r = require_file_root(state);
  ASSERT_FALSE(r);
  EXPECT_THAT(format_app_error(r.error()),
              StartsWith("FILE_ROOT_REQUIRED:资料目录无法写入，请选择一个可写位置：" +
                         (dir / "ro" / "QuorvelleLibrary").string() + "（io: "));
  // A failed creation must leave the root unset; a recorded one would count as configured on the
  // next call, though the folder does not exist.
  EXPECT_FALSE(file_workspace_config_snapshot(state).root);
  EXPECT_FALSE(fs::exists(dir / "fw.json"));
}

}  // namespace
}  // namespace qv::test
