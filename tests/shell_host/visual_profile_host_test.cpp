// Visual profiles through qv-test-host, signed in on the fake backend: a library seeded with the
// sqlite3 shell (a folder and brand-observation captions on imported pictures), then coverage,
// local and cloud extraction, draft editing, confirm, archive, a share file written and read
// back, and a validation picture generated through the backend's generation route, kept and
// linked. The library is checked with the sqlite3 shell afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/child_output.h"
#include "common/cloud_host.h"
#include "common/digest.h"
#include "common/library_checks.h"
#include "common/pictures.h"
#include "common/python_oracle.h"
#include "common/scratch_dir.h"
#include "common/secret_service.h"
#include "common/test_host.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/cloud_backend/visual_profile_route.h"
#include "fakes/https_server.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kValidationProxy[] = "/functions/v1/generate-proxy";

std::string brand_caption(const std::string& light, const std::string& palette) {
  return json{{"instruction", "quorvelle:brand-visual-observation:v2"},
              {"dimensions", {{"light", light}, {"palette", palette}}}}
      .dump();
}

std::string sql_literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

class VisualProfileHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "cert.key");
    fake_.emplace(dir_ / "cert.pem", dir_ / "cert.key");
    route_.emplace(*fake_);
    // The temporary folder on a tmpfs where there is one, the data on disk: the kept validation
    // picture then crosses file systems.
    if (fs::is_directory("/dev/shm")) tmp_.emplace("/dev/shm");
    const fs::path config = test::write_cloud_config(dir_.path(), *fake_, dir_ / "cert.pem");
    host_.emplace(dir_.path(),
                  std::map<std::string, std::optional<std::string>>{{"TMPDIR", tmp().string()}},
                  std::vector<std::string>{"--cloud-config", config.string()});
    events_.emplace(*host_);
    test::sign_in_by_email(*host_, *events_, *fake_);
    db_ = test::library_db(*host_);
  }

  // Six imported pictures in folder "F" (海边系列), five of them with brand captions: four say
  // 暖光 and one 冷光; the palettes split 3/2.
  std::vector<std::string> seed_library() {
    std::vector<std::string> sources;
    for (int i = 0; i < 6; ++i) {
      sources.push_back(
          test::write_photo(dir_ / "in" / ("p" + std::to_string(i) + ".png"), 32 + i, 24, i)
              .string());
    }
    const json imported = host_->invoke("import_files", {{"sources", sources}});
    std::vector<std::string> ids;
    for (const auto& a : imported) ids.push_back(a["id"]);
    EXPECT_EQ(ids.size(), 6u);
    std::string sql =
        "BEGIN; INSERT INTO folders (id, name, kind, created_at) VALUES ('F', '海边系列', "
        "'folder', 1);";
    const std::pair<const char*, const char*> looks[] = {
        {"暖光", "蓝白"}, {"暖光", "蓝白"}, {"暖光", "蓝白"}, {"暖光", "沙色"}, {"冷光", "沙色"}};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      sql += "UPDATE assets SET folder_id = 'F' WHERE id = " + sql_literal(ids[i]) + ";";
      if (i < std::size(looks)) {
        sql += "INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('cap" +
               std::to_string(i) + "', " + sql_literal(ids[i]) + ", 'caption', " +
               sql_literal(brand_caption(looks[i].first, looks[i].second)) + ", " +
               std::to_string(100 + i) + ");";
      }
    }
    sql += "COMMIT;";
    EXPECT_EQ(test::run_sqlite(db_, sql), "");
    return ids;
  }

  std::pair<bool, json> call(const std::string& name, const json& args) {
    auto call = host_->start_invoke(name, args);
    auto [status, body] = test::TestHost::answer_of(call);
    return {status == 200, json::parse(body, nullptr, false)};
  }

  fs::path tmp() {
    if (tmp_) return tmp_->path();
    fs::create_directories(dir_ / "tmp");
    return dir_ / "tmp";
  }

  test::ScratchDir dir_;
  std::optional<test::ScratchDir> tmp_;
  test::SecretServiceSession keyring_{dir_ / "keyring"};
  std::optional<test::FakeCloudBackend> fake_;
  std::optional<test::VisualProfileRoute> route_;
  std::optional<test::TestHost> host_;
  std::optional<test::HostEvents> events_;
  fs::path db_;
};

TEST_F(VisualProfileHostTest, ExtractEditConfirmShareAndArchive) {
  const auto ids = seed_library();
  const json coverage = host_->invoke("visual_profile_preview", {{"folderId", "F"}});
  EXPECT_EQ(coverage["effective"], 5) << coverage;

  // Local extraction, version 1.
  const json local = host_->invoke("visual_profile_extract", {{"folderId", "F"}});
  EXPECT_EQ(local["version"], 1) << local;
  EXPECT_EQ(local["status"], "draft");
  EXPECT_EQ(local["extractor"], "local_baseline");
  EXPECT_EQ(local["sourceCount"], 5);
  const std::string local_id = local["id"];
  bool warm_light = false;
  for (const auto& rule : local["rules"]) {
    EXPECT_EQ(rule["id"], "");
    if (rule["category"] == "light" && rule["value"] == "暖光") warm_light = true;
  }
  EXPECT_TRUE(warm_light) << local["rules"];

  // The draft's rules replaced, then confirmed; confirmed rules cannot be edited.
  const json edited = host_->invoke(
      "visual_profile_update_draft",
      {{"profileId", local_id},
       {"rules",
        json::array({{{"category", "light"}, {"value", "暖光"}, {"polarity", "must"}},
                     {{"category", "mood"}, {"value", "安静"}, {"polarity", "prefer"}}})}});
  EXPECT_EQ(edited["ruleCount"], 2) << edited;
  const json confirmed = host_->invoke("visual_profile_confirm", {{"profileId", local_id}});
  EXPECT_EQ(confirmed["status"], "confirmed");
  EXPECT_FALSE(
      call("visual_profile_update_draft", {{"profileId", local_id}, {"rules", json::array()}})
          .first);

  // Cloud extraction of the same folder, version 2, over the five captioned pictures.
  route_->next_job({{"status", "succeeded"},
                    {"draft",
                     {{"schemaVersion", 1},
                      {"summary", "云端：暖光蓝白"},
                      {"visualRules",
                       json::array({{{"category", "palette"},
                                     {"value", "蓝白"},
                                     {"polarity", "prefer"},
                                     {"confidence", 0.7},
                                     {"supportingAssetIds", {ids[0], ids[5], "elsewhere"}}}})}}}});
  const json cloud = host_->invoke("visual_profile_cloud_extract", {{"folderId", "F"}});
  EXPECT_EQ(cloud["version"], 2) << cloud;
  EXPECT_EQ(cloud["extractor"], "cloud_model");
  EXPECT_EQ(cloud["summary"], "云端：暖光蓝白");
  // Only evidence the job was given supports a rule.
  EXPECT_EQ(cloud["rules"][0]["supportingAssetIds"], json::array({ids[0]})) << cloud["rules"];
  const auto bodies = route_->bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["cards"].size(), 5u);
  const std::string cloud_id = cloud["id"];

  // The share file of the confirmed profile, read back by Python in its key order, then
  // imported as a profile of its own.
  const fs::path share = dir_ / "share" / "海边.json";
  fs::create_directories(share.parent_path());
  test::write_file(share, "the user's old file");
  EXPECT_EQ(host_->invoke_text("visual_profile_export",
                               {{"profileId", local_id}, {"path", share.string()}}),
            "null");
  const std::string text = test::read_file(share);
  EXPECT_EQ(test::run_python3("import json,sys\n"
                              "d=json.load(sys.stdin,object_pairs_hook=dict)\n"
                              "sys.stdout.write(json.dumps(d,indent=2,ensure_ascii=False))",
                              text),
            text);
  EXPECT_FALSE(text.ends_with("\n"));
  // A draft is not shared, and the old file stays whole when the export is refused.
  EXPECT_EQ(call("visual_profile_export", {{"profileId", cloud_id}, {"path", share.string()}}),
            (std::pair<bool, json>{false, "请先保存规范，再导出分享"}));
  EXPECT_EQ(test::read_file(share), text);
  const json imported = host_->invoke("visual_profile_import", {{"content", text}});
  EXPECT_EQ(imported["extractor"], "shared_file") << imported;
  EXPECT_EQ(imported["ruleCount"], 2);
  EXPECT_EQ(imported["folderId"], "import:" + imported["id"].get<std::string>());

  // Archive the local profile: listed no more, read as archived, its rows all kept.
  EXPECT_EQ(host_->invoke_text("visual_profile_delete", {{"profileId", local_id}}), "null");
  const json listed = host_->invoke("visual_profile_list", {{"folderId", "F"}});
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["id"], cloud_id);
  EXPECT_EQ(host_->invoke("visual_profile_get", {{"profileId", local_id}})["status"], "archived");

  EXPECT_EQ(test::run_sqlite(db_,
                             "SELECT version, status, extractor, source_count FROM "
                             "project_visual_profiles WHERE source_folder_id = 'F' ORDER BY "
                             "version;"),
            "1|archived|local_baseline|5\n2|draft|cloud_model|5\n");
  EXPECT_EQ(test::run_sqlite(db_,
                             "SELECT p.version, count(*) FROM visual_profile_assets a JOIN "
                             "project_visual_profiles p ON p.id = a.profile_id WHERE a.role = "
                             "'source' AND p.source_folder_id = 'F' GROUP BY p.version "
                             "ORDER BY p.version;"),
            "1|5\n2|5\n");
  EXPECT_EQ(test::run_sqlite(db_, "SELECT count(*) FROM visual_profile_rules;"), "5\n");
  EXPECT_EQ(test::run_sqlite(db_, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(test::run_sqlite(db_, "PRAGMA foreign_key_check;"), "");
}

// One validation picture generated through the backend's generation route: the prompt carries
// the profile's rules and the theme, the result is fetched from the artifact host, kept in the
// data folder (vipsheader reads it), then confirmed into the library and linked to the profile.
TEST_F(VisualProfileHostTest, AValidationPictureIsGeneratedKeptAndLinked) {
  seed_library();
  const std::string id = host_->invoke("visual_profile_extract", {{"folderId", "F"}})["id"];

  test::FakeHttpsServer artifacts(dir_ / "cert.pem", dir_ / "cert.key");
  const std::string picture = test::photo_bytes(40, 30, 9, test::ImageFormat::Png);
  fake_->script(
      kValidationProxy,
      {{.body = R"({"status":"queued","remote_task_id":"R-check"})"},
       {.body =
            json{{"status", "succeeded"},
                 {"artifact", test::serve_artifact(artifacts, "/check.png", picture, "image/png")}}
                .dump()},
       {.body = "{}"}});
  const json made = host_->invoke("visual_profile_generate_validation",
                                  {{"profileId", id}, {"theme", "  一只白色杯子\u3000"}});
  EXPECT_EQ(made["service"], "image_hd") << made;
  const std::string prompt = made["prompt"];
  EXPECT_NE(prompt.find("一只白色杯子"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("暖光"), std::string::npos) << prompt;

  const auto sent = fake_->requests_to(kValidationProxy);
  ASSERT_EQ(sent.size(), 3u);
  const json submitted = json::parse(sent[0].body);
  EXPECT_EQ(submitted["prompt"], prompt);
  EXPECT_EQ(submitted["service"], "image_hd");
  EXPECT_EQ(submitted["media"], "image");
  EXPECT_TRUE(submitted["idempotency_key"].get<std::string>().starts_with("visual-validation-"));
  EXPECT_EQ(json::parse(sent[1].body), (json{{"action", "get"}, {"job_id", "R-check"}}))
      << sent[1].body;
  EXPECT_EQ(json::parse(sent[2].body)["action"], "artifact_received");
  // The artifact host saw no account header.
  for (const auto& r : artifacts.request_log()) {
    EXPECT_FALSE(r.authorization || r.apikey);
  }

  const fs::path kept = made["imagePath"].get<std::string>();
  EXPECT_EQ(kept.parent_path(), fs::weakly_canonical(dir_ / "data" / "visual-validation"));
  EXPECT_EQ(test::read_file(kept), picture);
  EXPECT_TRUE(test::run_program("vipsheader", {kept.string()}).find("40x30") != std::string::npos);
  // The poller's own folder under the temporary folder is gone.
  EXPECT_TRUE(fs::is_empty(tmp()));

  const json linked = host_->invoke("visual_profile_confirm_validation",
                                    {{"profileId", id}, {"imagePath", kept.string()}});
  const std::string asset = linked["assetId"];
  EXPECT_EQ(
      test::run_sqlite(db_, "SELECT role FROM visual_profile_assets WHERE asset_id = " +
                                sql_literal(asset) + " AND profile_id = " + sql_literal(id) + ";"),
      "validation\n");
  const std::string store =
      test::run_sqlite(db_, "SELECT store_path FROM assets WHERE id = " + sql_literal(asset) + ";");
  ASSERT_FALSE(store.empty());
  EXPECT_EQ(test::read_file(store.substr(0, store.size() - 1)), picture);
  EXPECT_EQ(test::run_sqlite(db_, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(test::run_sqlite(db_, "PRAGMA foreign_key_check;"), "");
}

// Chosen pictures with written requirements: the service is asked whether it takes them, the
// unusable picture is named, the job gets the cards sorted at every depth and the trimmed
// requirements, and each extraction of the scope is a new version.
TEST_F(VisualProfileHostTest, ChosenPicturesWithRequirements) {
  const auto ids = seed_library();
  const std::vector<std::string> chosen = {ids[2], ids[0], ids[1]};
  EXPECT_EQ(host_->invoke("visual_profile_input_preview",
                          {{"assetIds", {ids[0], ids[5]}}, {"requirements", "暖色调"}}),
            json::array({ids[5]}));
  EXPECT_EQ(route_->bodies().at(0), (json{{"action", "capabilities"}}));

  const json args = {{"scopeKey", "canvas-1"},
                     {"name", "海报风格"},
                     {"assetIds", chosen},
                     {"requirements", "  暖色调\u3000"}};
  const json first = host_->invoke("visual_profile_extract_inputs", args);
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first["folderId"], "workflow:canvas-1") << first;
  EXPECT_EQ(first["version"], 1);
  EXPECT_EQ(first["sourceCount"], 3);
  const auto raw = fake_->requests_to(test::visual_profile_path());
  const auto& create = raw.at(raw.size() - 2);  // then the poll
  const json body = json::parse(create.body);
  EXPECT_EQ(create.body, body.dump());  // members sorted at every depth, compact
  EXPECT_EQ(body["requirements"], "暖色调");
  EXPECT_EQ(body["inputSchemaVersion"], 2);
  EXPECT_EQ(body["cards"].size(), 3u);

  EXPECT_EQ(host_->invoke("visual_profile_extract_inputs", args)["version"], 2);
  // A picture without a usable caption refuses the whole extraction before any job.
  const std::size_t jobs = route_->jobs_created();
  json with_bare = args;
  with_bare["assetIds"].push_back(ids[5]);
  auto refused = host_->start_invoke("visual_profile_extract_inputs", with_bare);
  EXPECT_NE(test::TestHost::answer_of(refused).first, 200);
  EXPECT_EQ(route_->jobs_created(), jobs);
  EXPECT_EQ(test::run_sqlite(db_,
                             "SELECT count(*) FROM project_visual_profiles WHERE "
                             "source_folder_id = 'workflow:canvas-1';"),
            "2\n");
}

}  // namespace
}  // namespace qv::shell
