// The onboarding pack through qv-test-host, with its home folder in a scratch folder: released
// into Documents, checked with sha256sum and file, imported into a project, and the library then
// read by the sqlite3 shell and by the canvas command.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_output.h"
#include "common/library_checks.h"
#include "common/scratch_dir.h"
#include "common/test_host.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(OnboardingHostTest, ReleasedPackChecksOutAndImportsAsAWholeCanvas) {
  test::ScratchDir dir;
  test::TestHost host(dir.path());

  const std::string parent = host.invoke("release_preset_pack", json::object());
  EXPECT_EQ(parent, (dir / "home" / "Documents" / "Quorvelle").string());
  const fs::path pack = fs::path(parent) / "初始引导";
  const json manifest = json::parse(test::read_file(pack / "quorvelle-onboarding.json"));

  // Every listed file as sha256sum reads it, and nothing else in the folder.
  std::vector<std::string> names;
  for (const auto& [name, digest] : manifest["files"].items()) names.push_back(name);
  std::vector<std::string> paths;
  for (const auto& name : names) paths.push_back((pack / name).string());
  std::istringstream sums(test::run_program("sha256sum", paths));
  std::map<std::string, std::string> read;
  for (std::string digest, path; sums >> digest >> path;) read[fs::path(path).filename()] = digest;
  ASSERT_EQ(read.size(), names.size());
  for (const auto& name : names) EXPECT_EQ(read[name], manifest["files"][name]) << name;
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(pack), {})),
            names.size() + 1);

  // The kinds of file by their content.
  std::map<std::string, int> kinds;
  std::istringstream types(test::run_program("file", [&] {
    std::vector<std::string> args = {"-b", "--mime-type"};
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
  }()));
  for (std::string type; std::getline(types, type);) ++kinds[type];
  EXPECT_EQ(kinds,
            (std::map<std::string, int>{{"image/jpeg", 22}, {"image/png", 16}, {"image/webp", 4}}));

  const json project = host.invoke("create_blank_project", {{"name", "引导"}});
  const std::string project_id = project["project"]["id"];
  EXPECT_EQ(host.invoke("import_folder", {{"path", pack.string()}, {"projectId", project_id}}), 21);
  // Again: the same pack version is in the project already.
  EXPECT_EQ(host.invoke("import_folder", {{"path", pack.string()}, {"projectId", project_id}}), 21);

  const fs::path db = test::library_db(host);
  const std::string p = "'" + project_id + "'";
  EXPECT_EQ(
      test::run_sqlite(db,
                       "SELECT (SELECT count(*) FROM assets), (SELECT count(*) FROM project_assets "
                       "WHERE project_id=" +
                           p +
                           "), (SELECT count(*) FROM canvas_nodes WHERE "
                           "project_id=" +
                           p + "), (SELECT count(*) FROM canvas_edges WHERE project_id=" + p +
                           "), (SELECT count(*) FROM creative_threads WHERE project_id=" + p +
                           "), (SELECT count(*) FROM onboarding_imports);"),
      "21|21|103|81|14|1\n");
  EXPECT_EQ(test::run_sqlite(db, "PRAGMA foreign_key_check;"), "");
  EXPECT_EQ(test::run_sqlite(db, "PRAGMA integrity_check;"), "ok\n");
  // No id of the pack's own is left anywhere.
  EXPECT_EQ(
      test::run_sqlite(
          db,
          "SELECT (SELECT count(*) FROM canvas_nodes WHERE id LIKE 'pack:%' OR payload_json "
          "LIKE '%pack:%' OR asset_id LIKE 'pack:%' OR thread_id LIKE 'pack:%') + (SELECT "
          "count(*) FROM canvas_edges WHERE id LIKE 'pack:%' OR from_node_id LIKE 'pack:%' OR "
          "to_node_id LIKE 'pack:%') + (SELECT count(*) FROM assets WHERE id LIKE 'pack:%') + "
          "(SELECT count(*) FROM project_canvases WHERE draft_json LIKE '%pack:%') + (SELECT "
          "count(*) FROM canvas_views WHERE focused_thread_id LIKE 'pack:%');"),
      "0\n");
  EXPECT_EQ(test::run_sqlite(db,
                             "SELECT count(*) FROM canvas_nodes n, "
                             "json_each(n.payload_json, '$.member_ids') m WHERE m.value NOT IN "
                             "(SELECT id FROM canvas_nodes);"),
            "0\n");
  // Every copied file is in the library.
  EXPECT_EQ(test::run_sqlite(db, "SELECT group_concat(store_path, char(10)) FROM assets;")
                .find(pack.string()),
            std::string::npos);

  const json canvas = host.invoke("project_canvas_get", {{"projectId", project_id}});
  EXPECT_EQ(canvas["nodes"].size(), 103u);
  EXPECT_EQ(canvas["edges"].size(), 81u);
  EXPECT_FALSE(canvas["view"].is_null());
}

}  // namespace
}  // namespace qv::shell
