// Which projects use an asset: the batch lookup the moves plan with must answer exactly what the
// one-asset lookup answers, for every kind of use, over a library where uses cross and overlap.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/test_library.h"
#include "core/file_workspace/moves.h"

namespace qv::core::file_workspace {
namespace {

using test::ProjectSeed;
using test::TestLibrary;

std::string q(const std::string& s) { return "'" + s + "'"; }

// Every kind of use, each linking asset `a` (stored at `path`) to project `p`; `n` keeps row ids
// apart.
void add_use(TestLibrary& lib, int kind, const std::string& p, const std::string& a,
             const std::string& path, int n) {
  const std::string id = "u" + std::to_string(n);
  const std::string thread = "t-" + p;
  const std::string payload =
      R"({"schema_version":1,"deep":{"list":[")" + (n % 2 == 0 ? a : path) + R"("]}})";
  switch (kind) {
    case 0:
      lib.exec("INSERT OR IGNORE INTO project_assets VALUES(" + q(p) + "," + q(a) + ",1)");
      break;
    case 1:
      lib.exec(
          "INSERT INTO canvas_nodes(id,project_id,kind,asset_id,role,payload_json,x,y,width,"
          "height,created_at,updated_at) VALUES(" +
          q(id) + "," + q(p) + ",'asset'," + q(a) +
          ",'reference','{\"schema_version\":1}',0,0,1,1,1,1)");
      break;
    case 2:
      lib.exec(
          "INSERT INTO canvas_nodes(id,project_id,kind,payload_json,x,y,width,height,created_at,"
          "updated_at) VALUES(" +
          q(id) + "," + q(p) + ",'note'," + q(payload) + ",0,0,1,1,1,1)");
      break;
    case 3:
      lib.exec("UPDATE project_canvases SET draft_json=" + q(payload) +
               " WHERE project_id=" + q(p));
      break;
    case 4:
      lib.exec("INSERT OR REPLACE INTO canvas_workflows VALUES(" + q(p) + ",1," + q(payload) + ")");
      break;
    case 5:
      lib.exec("INSERT INTO task_queue(id,kind,payload,created_at,project_id) VALUES(" + q(id) +
               ",'generate'," + q(payload) + ",1," + q(p) + ")");
      break;
    case 6:
      lib.exec(
          "INSERT INTO cloud_agent_runs(run_id,conversation_id,skill_id,status,intent_prompt,"
          "reference_asset_ids,project_id,snapshot_json,final_asset_id,created_at,updated_at) "
          "VALUES(" +
          q(id) + ",'c','s','done','i','[]'," + q(p) + ",'{}'," + q(a) + ",1,1)");
      break;
    case 7:
      lib.exec(
          "INSERT INTO cloud_agent_runs(run_id,conversation_id,skill_id,status,intent_prompt,"
          "reference_asset_ids,project_id,snapshot_json,created_at,updated_at) VALUES(" +
          q(id) + ",'c','s','done','i','[]',NULL,'{}',1,1)");
      lib.exec(
          "INSERT INTO cloud_agent_artifact_assets(run_id,artifact_id,asset_id,created_at) "
          "VALUES(" +
          q(id) + "," + q(id + "-art") + "," + q(a) + ",1)");
      lib.exec("INSERT INTO thread_agent_links VALUES(" + q(thread) + "," + q(id) + ",1)");
      break;
    case 8: {
      // The asset's generation session is named by a task of the project.
      lib.exec("UPDATE assets SET generation_session_id=" + q("s-" + id) + " WHERE id=" + q(a));
      lib.exec("INSERT INTO task_queue(id,kind,payload,created_at,project_id) VALUES(" + q(id) +
               ",'generate'," + q(R"({"session_id":"s-)" + id + R"("})") + ",1," + q(p) + ")");
      break;
    }
    case 9:
      // ... or by a conversation of one of its threads, directly or through the session table.
      lib.exec("UPDATE assets SET generation_session_id=" + q("s-" + id) + " WHERE id=" + q(a));
      if (n % 2 == 0) {
        lib.exec("INSERT INTO thread_generation_links VALUES(" + q(thread) + "," + q("s-" + id) +
                 ",1)");
      } else {
        lib.exec("INSERT INTO generation_conversations(session_id,conversation_id) VALUES(" +
                 q("s-" + id) + "," + q("c-" + id) + ")");
        lib.exec("INSERT INTO thread_generation_links VALUES(" + q(thread) + "," + q("c-" + id) +
                 ",1)");
      }
      break;
    case 10:
      lib.exec(
          "INSERT INTO local_agent_runs(id,skill_id,target_asset_id,status,phase,checkpoint_json,"
          "created_at,updated_at,project_id) VALUES(" +
          q(id) + ",'s'," + q(a) + ",'done','done','not json',1,1," + q(p) + ")");
      break;
    case 11:
      lib.exec(
          "INSERT INTO local_agent_runs(id,skill_id,target_asset_id,status,phase,checkpoint_json,"
          "created_at,updated_at,project_id) VALUES(" +
          q(id) + ",'s','carrier','done','done'," + q(payload) + ",1,1," + q(p) + ")");
      break;
    case 12:
      lib.exec(
          "INSERT INTO cloud_agent_runs(run_id,conversation_id,skill_id,status,intent_prompt,"
          "reference_asset_ids,project_id,snapshot_json,created_at,updated_at) VALUES(" +
          q(id) + ",'c','s','done','i'," + q(R"([")" + a + R"("])") + "," + q(p) + "," +
          q(payload) + ",1,1)");
      break;
  }
}
constexpr int kKinds = 13;

void expect_same_as_one_by_one(TestLibrary& lib,
                               const std::vector<std::pair<std::string, std::string>>& assets) {
  auto conn = lib.db().lock();
  auto batch = projects_of_assets(conn, assets);
  ASSERT_TRUE(batch) << format_app_error(batch.error());
  EXPECT_EQ(batch->size(), assets.size());
  for (const auto& [id, stored] : assets) {
    auto one = projects_of_asset(conn, id, stored);
    ASSERT_TRUE(one) << format_app_error(one.error());
    ASSERT_TRUE(batch->contains(id)) << id;
    EXPECT_EQ(batch->at(id), *one) << "asset " << id;
  }
}

std::vector<std::pair<std::string, std::string>> seed_library(TestLibrary& lib, int projects,
                                                              int assets) {
  for (int i = 0; i < projects; ++i) {
    const std::string p = "p" + std::to_string(i);
    // Creation order differs from id order, and two projects share a creation second.
    lib.add_project(ProjectSeed{.id = p, .name = "项目 " + p, .created_at = 500 - (i / 2)});
    lib.add_thread(p, "t-" + p);
  }
  // The target of the agent runs whose checkpoints name the assets.
  lib.add_asset_row({.id = "carrier"});
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < assets; ++i) {
    const std::string a = "a" + std::to_string(i);
    const std::string path = "/old/images/" + a + ".png";
    lib.add_asset_row({.id = a, .store_path = path});
    out.emplace_back(a, path);
  }
  return out;
}

TEST(ProjectsOfAssets, EveryKindOfUseAnswersAsTheOneAssetLookup) {
  TestLibrary lib;
  auto assets = seed_library(lib, kKinds + 1, kKinds + 2);
  // Asset k is used by project k through kind k only; the last two assets are used by nobody,
  // and project kKinds uses nothing.
  for (int k = 0; k < kKinds; ++k) {
    add_use(lib, k, "p" + std::to_string(k), assets[k].first, assets[k].second, 2 * k);
    add_use(lib, k, "p" + std::to_string(k), assets[k].first, assets[k].second, 2 * k + 1);
  }
  // A text naming an asset in a project that is gone from the table counts for no project.
  lib.exec("PRAGMA foreign_keys=OFF");
  lib.exec(
      "INSERT INTO task_queue(id,kind,payload,created_at,project_id) VALUES('orphan',"
      "'generate','[\"a1\"]',1,'gone')");
  lib.exec("PRAGMA foreign_keys=ON");
  expect_same_as_one_by_one(lib, assets);

  auto conn = lib.db().lock();
  auto batch = projects_of_assets(conn, assets).value();
  for (int k = 0; k < kKinds; ++k) {
    const std::string p = "p" + std::to_string(k);
    EXPECT_EQ(batch.at(assets[k].first), (ProjectRefs{{p, "项目 " + p}})) << "kind " << k;
  }
  EXPECT_TRUE(batch.at(assets[kKinds].first).empty());
}

TEST(ProjectsOfAssets, CrossedUsesOverARandomLibrary) {
  for (unsigned seed : {1u, 2u, 3u}) {
    TestLibrary lib;
    auto assets = seed_library(lib, 12, 40);
    std::mt19937 rng(seed);
    for (int n = 0; n < 160; ++n) {
      const auto& [a, path] = assets[rng() % assets.size()];
      const int kind = static_cast<int>(rng() % kKinds);
      // Kinds that overwrite a single row per project are fine to repeat: the later one holds.
      add_use(lib, kind, "p" + std::to_string(rng() % 12), a, path, n);
    }
    // Two assets sharing one stored path, and a stored path that is another asset's id.
    lib.add_asset_row({.id = "twin", .store_path = assets[0].second});
    assets.emplace_back("twin", assets[0].second);
    lib.add_asset_row({.id = "odd", .store_path = "a7"});
    assets.emplace_back("odd", "a7");
    expect_same_as_one_by_one(lib, assets);
  }
}

}  // namespace
}  // namespace qv::core::file_workspace
