// The move commands as the page calls them: a busy classifier refuses the schedules before
// anything is read, the cancel answers on the dispatcher's thread, the preview replies with the
// documented members.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "core/file_workspace/move_state.h"
#include "core/file_workspace/state.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives the moves a real source, base_/data, and a folder to move into, base_/disk2. base_ is made
// canonical once so that paths built from it contain no symlink.
class MoveCommands : public ::testing::Test {
 protected:
  MoveCommands() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    // Lent, not owned: lib_ frees the database, so the deleter does nothing.
    app_.deps->db = std::shared_ptr<db::Database>(&lib_.db(), [](db::Database*) {});
    app_.deps->paths = std::make_shared<core::assets::LibraryPaths>(lib_.paths());
    base_ = fs::canonical(appdata_.path());
    fs::create_directories(base_ / "data");
    fs::create_directories(base_ / "disk2");
    core::file_workspace::FileWorkspaceConfig config;
    config.root = base_ / "data";
    app_.deps->workspace = std::make_shared<core::file_workspace::FileWorkspaceState>(
        base_ / "file-workspace.json", base_ / "default", config);
  }
  ~MoveCommands() override { runtime_.shutdown(); }

  // The record of a scheduled move, kept beside file-workspace.json. Writing to it plants a state
  // for the commands to find.
  fs::path state_file() const { return base_ / "file-workspace-migration.json"; }

  test::TestLibrary lib_;
  test::ScratchDir appdata_;
  fs::path base_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
};

TEST_F(MoveCommands, BusyClassifierRefusesBothSchedulesBeforeAnythingIsRead) {
  test::write_file(state_file(), "not json");  // would be a "json: " error if it were read
  // The commands ask this hook on each call, so replacing it between calls is enough to change
  // their view of the classifier.
  app_.deps->classifier_busy = [] { return Result<bool>(true); };
  auto folder = test::call(dispatcher_, "file_workspace_move_schedule",
                           json{{"parent", (base_ / "disk2").string()}, {"token", "x"}});
  ASSERT_FALSE(folder.ok);
  EXPECT_EQ(folder.text, R"("请先停止自动分类，再迁移资料目录")");
  auto history = test::call(dispatcher_, "file_workspace_history_schedule", json{{"token", "x"}});
  ASSERT_FALSE(history.ok);
  EXPECT_EQ(history.text, R"("请先停止自动分类，再迁移历史素材")");
  // The refused schedules must not have replaced or repaired the record.
  EXPECT_EQ(test::read_file(state_file()), "not json");

  // If the check itself fails, its error is the reply; a failure must not count as "not busy".
  app_.deps->classifier_busy = [] { return Result<bool>(fail(other_error("状态读取失败"))); };
  auto broken = test::call(dispatcher_, "file_workspace_history_schedule", json{{"token", "x"}});
  EXPECT_EQ(broken.text, R"("状态读取失败")");

  // The counterpart to the refusals above: with an idle classifier the same broken record does
  // give the json error, which proves they came before the read. The seven characters compared are
  // the opening quote and "json: ".
  app_.deps->classifier_busy = [] { return Result<bool>(false); };
  auto read = test::call(dispatcher_, "file_workspace_move_schedule",
                         json{{"parent", (base_ / "disk2").string()}, {"token", "x"}});
  ASSERT_FALSE(read.ok);
  EXPECT_EQ(read.text.substr(0, 7), R"("json: )") << read.text;
}

TEST_F(MoveCommands, PreviewScheduleAndCancel) {
  // One file of three bytes, which the preview must report as files 1 and bytes 3.
  test::write_file(base_ / "data" / "a.png", "abc");
  auto preview = test::call(dispatcher_, "file_workspace_move_preview",
                            json{{"parent", (base_ / "disk2").string()}});
  ASSERT_TRUE(preview.ok) << preview.text;
  const json p = json::parse(preview.text);
  std::vector<std::string> keys;
  // ordered_json keeps the order of the reply text, while the plain json above sorts its members
  // and could not show it.
  const auto ordered = nlohmann::ordered_json::parse(preview.text);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "target", "files", "bytes", "projects",
                                            "token", "create_only"}));
  EXPECT_EQ(p["files"], 1);
  EXPECT_EQ(p["bytes"], 3);

  // Cancelling with nothing scheduled succeeds and replies null, so the page need not check first.
  auto cancel_none = test::call(dispatcher_, "file_workspace_move_cancel", json::object());
  ASSERT_TRUE(cancel_none.ok) << cancel_none.text;
  EXPECT_EQ(cancel_none.text, "null");

  // The schedule needs the token from the preview of the same target folder, so the preview has to
  // run first.
  auto scheduled = test::call(dispatcher_, "file_workspace_move_schedule",
                              json{{"parent", (base_ / "disk2").string()}, {"token", p["token"]}});
  ASSERT_TRUE(scheduled.ok) << scheduled.text;
  EXPECT_EQ(scheduled.text, "null");
  auto cancel = test::call(dispatcher_, "file_workspace_move_cancel", json::object());
  ASSERT_TRUE(cancel.ok) << cancel.text;
  // Takes the path of the config file, not of the move record, and reads the result from disk.
  auto status = core::file_workspace::read_move_status(base_ / "file-workspace.json");
  // Two conditions: the read succeeded, and there is a record at all. Cancelling marks the record
  // as cancelled and does not delete it.
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->state, "cancelled");
}

}  // namespace
}  // namespace qv::commands
