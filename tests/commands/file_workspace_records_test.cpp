/*
 * Sends file_workspace_save_records through the dispatcher against a scratch library, then checks
 * the reply's counts, where the record files land and how a bad root is refused. The fixture
 * registers the commands first and fills in the shared deps afterwards, before a test makes its
 * call.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "core/file_workspace/state.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SaveRecordsCommand : public ::testing::Test {
 protected:
  SaveRecordsCommand() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    // The deleter does nothing because lib_ owns the database; this pointer only lends it to the
    // commands.
    app_.deps->db = std::shared_ptr<db::Database>(&lib_.db(), [](db::Database*) {});
    app_.deps->workspace = std::make_shared<core::file_workspace::FileWorkspaceState>(
        appdata_ / "file-workspace.json", appdata_ / "data",
        core::file_workspace::FileWorkspaceConfig{});
  }
  ~SaveRecordsCommand() override { runtime_.shutdown(); }

  test::TestLibrary lib_;
  test::ScratchDir appdata_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
};

TEST_F(SaveRecordsCommand, WritesTheFolderAndCountsWhatWentLocal) {
  lib_.add_asset("a1");
  lib_.add_asset("a2");
  test::ScratchDir elsewhere;
  // With the record folder replaced by a link to another place, both records count as local and go
  // under the app data. The link's target has to stay empty.
  fs::create_directory_symlink(elsewhere.path(), lib_.paths().images_dir / ".quorvelle");

  auto r = test::call(dispatcher_, "file_workspace_save_records",
                      json{{"root", lib_.paths().images_dir.string()}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, R"({"total":2,"pending":0,"local":2})");
  EXPECT_TRUE(fs::is_regular_file(appdata_ / "creative-records" / "a1.json"));
  EXPECT_TRUE(test::names_in(elsewhere.path()).empty());

  // The root here is the path of a stored asset rather than a folder.
  auto bad = test::call(dispatcher_, "file_workspace_save_records",
                        json{{"root", lib_.store_path("a1").string()}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, R"("请选择文件夹")");
}

}  // namespace
}  // namespace qv::commands
