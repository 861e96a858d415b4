// The data-folder commands and the library root move through the dispatcher: replies, refusal
// texts, what is recorded in file-workspace.json and settings.json, and the progress events.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "core/file_workspace/state.h"
#include "lib/settings.h"
#include "support/files.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace fw = core::file_workspace;

// Starts with no root recorded and a default root below a regular file, so the default can never
// be created and prepare has to ask for a folder. Tests that need a working root call
// use_workspace first.
class FileWorkspaceCommands : public ::testing::Test {
 protected:
  FileWorkspaceCommands() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    // Lent, not owned: lib_ frees the database, so the deleter does nothing.
    app_.deps->db = std::shared_ptr<db::Database>(&lib_.db(), [](db::Database*) {});
    app_.deps->paths = std::make_shared<core::assets::LibraryPaths>(lib_.paths());
    test::write_file(appdata_ / "blocked", "a file where a folder would go");
    use_workspace(appdata_ / "blocked" / "QuorvelleLibrary");
  }
  ~FileWorkspaceCommands() override { runtime_.shutdown(); }

  // Puts a new state object into deps, so it has to run before the calls meant to see the given
  // root and places. The config file's path stays the same, which lets saved_config work in either
  // case.
  void use_workspace(const fs::path& default_root, fw::FileWorkspaceConfig config = {}) {
    app_.deps->workspace = std::make_shared<fw::FileWorkspaceState>(
        appdata_ / "file-workspace.json", default_root, std::move(config));
  }
  test::CallResult call(const std::string& name, json args = json::object()) {
    return test::call(dispatcher_, name, std::move(args));
  }
  // Reads the file from disk on each call, so it shows what was really saved and not what the
  // state holds in memory. It needs an earlier command that wrote the file.
  json saved_config() {
    return json::parse(files::read_file_bytes(appdata_ / "file-workspace.json").value());
  }

  test::TestLibrary lib_;
  test::ScratchDir appdata_;
  test::ScratchDir disk_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
};

TEST_F(FileWorkspaceCommands, PrepareAsksForAFolderThenRecordsTheChosenOne) {
  auto first = call("file_workspace_prepare", {{"root", nullptr}});
  ASSERT_FALSE(first.ok);
  // Only the fixed start of the message is compared; the text after the full-width colon is left
  // open.
  EXPECT_TRUE(first.text.starts_with("\"FILE_ROOT_REQUIRED:资料目录无法写入，请选择一个可写位置："))
      << first.text;
  // A refused prepare must not leave a config file behind.
  EXPECT_FALSE(fs::exists(appdata_ / "file-workspace.json"));

  fs::create_directories(disk_ / "real");
  // The folder is chosen through a symlink, but both the reply and the saved root must be the real
  // directory behind it.
  fs::create_directory_symlink(disk_ / "real", disk_ / "link");
  auto chosen = call("file_workspace_prepare", {{"root", (disk_ / "link").string()}});
  ASSERT_TRUE(chosen.ok) << chosen.text;
  const std::string canonical = fs::canonical(disk_ / "real").string();
  EXPECT_EQ(chosen.value(), canonical);
  EXPECT_EQ(saved_config()["root"], canonical);

  // No root is passed, so the one just recorded is used. The name " a/b:c.. " becomes "abc": the
  // slash and colon are dropped, as are the outer spaces and trailing dots. The id is then
  // appended after a dash.
  auto project = call("file_workspace_prepare", {{"projectId", "01J0ABC"}, {"name", " a/b:c.. "}});
  ASSERT_TRUE(project.ok) << project.text;
  EXPECT_EQ(project.value(), (fs::path(canonical) / "项目" / "abc-01J0ABC").string());
  EXPECT_EQ(saved_config()["projects"]["01J0ABC"], project.value());
}

TEST_F(FileWorkspaceCommands, PlacesAreCanonicalMovedToTheEndAndRemovedByEqualPath) {
  fs::create_directories(disk_ / "one");
  fs::create_directories(disk_ / "two");
  test::write_file(disk_ / "file.png", "x");
  struct Refusal {
    fs::path path;
    std::string text;
  } refusals[] = {{disk_ / "file.png", "\"请选择文件夹\""},
                  {disk_ / "missing", "\"io: No such file or directory (os error 2)\""}};
  for (const auto& r : refusals) {
    // A file and a missing path fail with different messages, and neither may end up among the
    // places checked below.
    auto out = call("file_workspace_place", {{"path", r.path.string()}, {"added", true}});
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.text, r.text);
  }
  const std::string one = fs::canonical(disk_ / "one").string();
  const std::string two = fs::canonical(disk_ / "two").string();
  // The detour through ".." resolves to `one`, so adding `one` again later is a repeat and not a
  // third place.
  ASSERT_TRUE(call("file_workspace_place", {{"path", one + "/../one"}, {"added", true}}).ok);
  ASSERT_TRUE(call("file_workspace_place", {{"path", two}, {"added", true}}).ok);
  auto again = call("file_workspace_place", {{"path", one}, {"added", true}});
  ASSERT_TRUE(again.ok);
  // The list grows from [one] to [one, two]; the repeat moves `one` to the end and leaves no
  // duplicate.
  EXPECT_EQ(again.value()["places"], json::array({two, one}));
  // The trailing slash must not keep the path from matching the stored place.
  auto removed = call("file_workspace_place", {{"path", two + "/"}, {"added", false}});
  ASSERT_TRUE(removed.ok);
  EXPECT_EQ(removed.value()["places"], json::array({one}));
  EXPECT_EQ(saved_config()["places"], json::array({one}));
}

TEST_F(FileWorkspaceCommands, AllListsEveryMediaFileOnceSortedByBytes) {
  const fs::path root = fs::canonical(disk_.path()) / "root";
  const fs::path place = root / "place";  // a place inside the root
  // These two lie under both the root and the place, so a scan of each would meet them twice; the
  // reply may list them only once.
  test::write_file(place / "B.png", "b");
  test::write_file(place / "a.png", "a");
  test::write_file(root / "clip.mp4", "v");
  // From here on nothing may be listed: a text file, a hidden picture, a picture in a hidden
  // folder, and one reachable only through a symlinked folder.
  test::write_file(root / "notes.txt", "t");
  test::write_file(root / ".hidden.png", "h");
  test::write_file(root / ".quorvelle" / "x.png", "side");
  test::write_file(disk_ / "outside" / "o.png", "o");
  fs::create_directory_symlink(disk_ / "outside", root / "linked");
  fw::FileWorkspaceConfig config;
  config.root = root;
  // The second place does not exist. It must show up under `unavailable` and not fail the whole
  // listing.
  config.places = {place, disk_ / "gone"};
  use_workspace(root, config);

  auto out = call("file_workspace_all");
  ASSERT_TRUE(out.ok) << out.text;
  const json reply = out.value();
  std::vector<std::string> paths;
  for (const auto& e : reply["entries"]) paths.push_back(e["path"]);
  // Whole paths are compared byte by byte: "clip.mp4" comes before "place/", and "B.png" before
  // "a.png" because capitals have lower codes. The folder browser's listing ignores case instead.
  EXPECT_EQ(paths,
            (std::vector<std::string>{(root / "clip.mp4").string(), (place / "B.png").string(),
                                      (place / "a.png").string()}));
  EXPECT_FALSE(reply["entries"][0]["version"].is_null());
  ASSERT_EQ(reply["unavailable"].size(), 1u);
  EXPECT_TRUE(
      reply["unavailable"][0].get<std::string>().starts_with((disk_ / "gone").string() + "："));
}

TEST_F(FileWorkspaceCommands, StatusCarriesTheMoveRecordInItsOrder) {
  auto none = call("file_workspace_status");
  ASSERT_TRUE(none.ok) << none.text;
  // The text is compared exactly to fix the member order. The proposed root is the default, even
  // though it cannot be created here.
  EXPECT_EQ(none.text, R"({"config":{"root":null,"places":[],"projects":{}},"proposed_root":")" +
                           (appdata_ / "blocked" / "QuorvelleLibrary").string() +
                           R"(","migration":null})");

  const std::string config = R"({"root":"/a","places":[],"projects":{}})";
  // The record has its members out of order, an unknown `extra`, and no `error`, `create_only` or
  // `history`. The reply must restore the order, drop the unknown member and fill the gaps with
  // null, false and null.
  test::write_file(appdata_ / "file-workspace-migration.json",
                   R"({"state":"pending","id":"u1","source":"/a","target":"/b","extra":1,
                       "old_config":)" +
                       config + R"(,"next_config":)" + config + "}");
  auto pending = call("file_workspace_status");
  ASSERT_TRUE(pending.ok) << pending.text;
  EXPECT_TRUE(pending.text.ends_with(
      R"("migration":{"id":"u1","state":"pending","source":"/a","target":"/b","error":null,)"
      R"("old_config":{"root":"/a","places":[],"projects":{}},)"
      R"("next_config":{"root":"/a","places":[],"projects":{}},"create_only":false,)"
      R"("history":null}})"))
      << pending.text;

  // A plain nlohmann::json parse would silently keep one of the two ids. The command has to fail,
  // so that a damaged record is not taken for a real one.
  test::write_file(appdata_ / "file-workspace-migration.json", R"({"id":"u1","id":"u2"})");
  auto broken = call("file_workspace_status");
  ASSERT_FALSE(broken.ok);
  EXPECT_TRUE(broken.text.starts_with("\"json: ")) << broken.text;
}

TEST_F(FileWorkspaceCommands, MigrateLibraryRootRecordsTheNewRootOnlyOnSuccess) {
  auto settings = lib::load_settings(appdata_ / "settings.json");
  ASSERT_TRUE(settings.has_value());
  // The commands share the settings object the test holds, so the snapshots below see what a
  // command changed.
  app_.deps->settings = *settings;
  lib_.add_asset("a1");

  auto refused = call("migrate_library_root", {{"newRoot", lib_.root().string()}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "\"新位置与当前素材库相同\"");
  EXPECT_FALSE(lib::settings_snapshot(**settings).library_root.has_value());

  const fs::path target = disk_ / "library";
  auto moved = call("migrate_library_root", {{"newRoot", target.string()}});
  ASSERT_TRUE(moved.ok) << moved.text;
  EXPECT_EQ(lib::settings_snapshot(**settings).library_root, target.string());
  // The snapshot shows only the value in memory; this proves the new root also reached the file on
  // disk.
  EXPECT_NE(files::read_file_bytes(appdata_ / "settings.json").value().find(target.string()),
            std::string::npos);
  std::vector<json> progress;
  for (const auto& e : app_.events()) {
    // Filtered by name, since a move may send other events too. The first report must be the
    // images stage with zero counts, and the last one must belong to the database stage.
    if (e.name == "library://migrate-progress") progress.push_back(e.payload);
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().dump(), R"({"done":0,"stage":"images","total":0})");
  EXPECT_EQ(progress.back()["stage"], "db");
  EXPECT_TRUE(fs::exists(target / "library.db"));

  // Until the restart adopts the first move, a second one is refused before it copies anything.
  const std::size_t events_before = app_.events().size();
  const fs::path elsewhere = disk_ / "elsewhere";
  auto again = call("migrate_library_root", {{"newRoot", elsewhere.string()}});
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.text, "\"已有待迁移计划，请先取消或重启完成\"");
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(app_.events().size(), events_before) << "no progress of a refused move";
  // The refused second move must not overwrite the root recorded by the first.
  EXPECT_EQ(lib::settings_snapshot(**settings).library_root, target.string());
}

}  // namespace
}  // namespace qv::commands
