/*
 * Builds the disk files and database rows that the move tests start from, and leaves a move
 * scheduled. Both builders keep one order: write the files, insert the rows that point at them,
 * save the configuration, load it back, then pass the preview's token to the schedule call. They
 * report failures with EXPECT because ASSERT cannot be used in a function that returns a value. A
 * failed preview returns the scene early, with no move scheduled.
 */
#include "move_scene.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/file_workspace/config.h"
#include "core/file_workspace/data_folder_move.h"
#include "core/file_workspace/legacy_move.h"
#include "support/files.h"

namespace qv::test {

namespace fs = std::filesystem;
namespace fw = core::file_workspace;

std::shared_ptr<fw::FileWorkspaceState> load_state(const fs::path& config_file) {
  auto config = fw::read_file_workspace_config(read_file(config_file));
  // The streamed message is evaluated only when the expectation fails, so error() is not asked of
  // a configuration that parsed.
  EXPECT_TRUE(config) << format_app_error(config.error());
  return std::make_shared<fw::FileWorkspaceState>(config_file,
                                                  config_file.parent_path() / "default-root",
                                                  config.value_or(fw::FileWorkspaceConfig{}));
}

fw::MoveStatus read_status(const fs::path& config_file) {
  // The result has two layers: the outer one says the read worked, the inner one says a move is
  // recorded. Both must hold before the double dereference.
  auto s = fw::read_move_status(config_file);
  EXPECT_TRUE(s && *s);
  return s && *s ? **s : fw::MoveStatus{};
}

MoveScene schedule_folder_move(TestLibrary& lib, const fs::path& base) {
  MoveScene scene;
  scene.base = base;
  scene.source = base / "d1" / "QuorvelleLibrary";
  // The source's full path is a plain text prefix of this one, so a prefix test that ignores the
  // separator would take the sibling along.
  scene.sibling = base / "d1" / "QuorvelleLibrary2";
  scene.target = base / "d2" / "QuorvelleLibrary";
  scene.config_file = base / "app" / "file-workspace.json";
  const fs::path project = scene.source / "项目" / "P-p1";
  const fs::path a = project / "a.png";
  const fs::path b = scene.source / "收集箱" / "b.png";
  const fs::path c = scene.sibling / "c.png";
  write_file(a, "image a");
  write_file(b, "image b");
  // With a.png and b.png these make the 62 media files, each holding its own number as content.
  for (int i = 0; i < 60; ++i) {
    write_file(scene.source / "收集箱" / ("n" + std::to_string(i) + ".png"), std::to_string(i));
  }
  write_file(c, "image c");
  nlohmann::json side = {{"file", "a.png"}, {"store_path", a.string()}, {"note", "kept"}};
  write_file(project / ".quorvelle" / "a.json", side.dump(2));
  fs::create_directories(base / "d2");

  const fs::path records = base / "app" / "local-classification" / "folder-records";
  write_file(records / "old" / "source.json",
             nlohmann::json{{"root", project.string()}, {"other", 1}}.dump());
  write_file(records / "old" / ".quorvelle" / "classification.json", R"({"labels":["x"]})");
  write_file(records / "unrelated" / "source.json",
             nlohmann::json{{"root", scene.sibling.string()}}.dump());

  lib.add_project("p1");
  lib.exec("UPDATE projects SET workspace_path='" + project.string() + "' WHERE id='p1'");
  lib.add_asset_at("a", a);
  lib.add_asset_at("b", b);
  lib.add_asset_at("c", c);
  lib.add_member("p1", "a");
  // The path of a appears both as a value and as an object key, and the list mixes b, inside the
  // source, with c, outside it.
  const nlohmann::json payload = {
      {"path", a.string()}, {a.string(), "key stays"}, {"list", {b.string(), c.string()}}};
  lib.exec(
      "INSERT INTO analyses(id,asset_id,kind,payload,created_at) VALUES('an1','a','caption','" +
      payload.dump() + "',1)");
  // This payload names b's path but does not parse as JSON, unlike the one above.
  lib.exec(
      "INSERT INTO analyses(id,asset_id,kind,payload,created_at) VALUES('an2','b','caption',"
      "'not json " +
      b.string() + "',1)");

  fw::FileWorkspaceConfig config;
  config.root = scene.source;
  config.places = {scene.sibling};
  config.projects = {{"p1", project}};
  EXPECT_TRUE(fw::save_file_workspace_config(files::real_file_env(), scene.config_file, config));

  auto state = load_state(scene.config_file);
  // The argument is the parent folder d2, while scene.target is d2/QuorvelleLibrary.
  auto preview = fw::validate_move_target(*state, (base / "d2").string(), lib.root());
  EXPECT_TRUE(preview) << format_app_error(preview.error());
  if (!preview) return scene;
  auto scheduled = fw::schedule_file_workspace_move(*state, lib.root(), lib.db(),
                                                    (base / "d2").string(), preview->token);
  EXPECT_TRUE(scheduled) << format_app_error(scheduled.error());
  return scene;
}

MoveScene schedule_history_move(TestLibrary& lib, const fs::path& base) {
  MoveScene scene;
  scene.base = base;
  scene.source = lib.paths().images_dir;
  scene.target = base / "QuorvelleLibrary";
  scene.config_file = base / "app" / "file-workspace.json";
  fs::create_directories(scene.target);
  lib.add_project(ProjectSeed{.id = "p1", .name = "第一", .created_at = 100});
  lib.add_project(ProjectSeed{.id = "p2", .name = "Second", .created_at = 200});
  for (const char* id : {"a", "s", "g", "m"}) lib.add_asset(id);
  // The row of m stays in the library while its file goes, which makes it the missing one.
  fs::remove(lib.store_path("m"));
  lib.add_member("p1", "a");
  lib.add_member("p1", "s");
  lib.add_member("p2", "s");
  fw::FileWorkspaceConfig config;
  // Here the configured root is the target, since old files move into an existing data folder; in
  // the folder move it is the source.
  config.root = scene.target;
  EXPECT_TRUE(fw::save_file_workspace_config(files::real_file_env(), scene.config_file, config));

  auto state = load_state(scene.config_file);
  auto preview = fw::preview_legacy_library_move(*state, scene.source, lib.db());
  EXPECT_TRUE(preview) << format_app_error(preview.error());
  if (!preview) return scene;
  auto scheduled = fw::schedule_legacy_library_move(*state, scene.source, lib.db(), preview->token,
                                                    /*skip_missing=*/true);
  EXPECT_TRUE(scheduled) << format_app_error(scheduled.error());
  return scene;
}

}  // namespace qv::test
