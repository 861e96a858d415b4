// Cloud classification through qv-test-host, signed in on the fake backend: the Qiv judge and
// cloud discovery over six imported pictures, then the library as the sqlite3 shell reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/cloud_host.h"
#include "common/library_checks.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/secret_service.h"
#include "common/test_host.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/https_server.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A judge answer giving `probability` to the label named `name` (none: "no_match") and the rest
// of the weight to "no_match".
json judge_answer(const json& criteria, const std::string& name, double probability,
                  const std::string& classification_id) {
  json probabilities = json::object();
  std::string choice = "no_match";
  for (const auto& [key, criterion] : criteria.items()) {
    if (key == "no_match") continue;
    const bool chosen = criterion["name"] == name;
    probabilities[key] = chosen ? probability : 0.0;
    if (chosen) choice = key;
  }
  probabilities["no_match"] = 1.0 - (choice == "no_match" ? 0.0 : probability);
  return {{"answers",
           {{"labels",
             {{"type", "choice"},
              {"confidence", 0.8},
              {"probabilities", probabilities},
              {"choice", choice}}}}},
          {"classification_id", classification_id}};
}

TEST(QivHostTest, SixPicturesJudgedDiscoveredAndWrittenToTheLibrary) {
  test::ScratchDir dir;
  test::make_self_signed_certificate(dir / "cert.pem", dir / "cert.key");
  test::SecretServiceSession keyring(dir / "keyring");
  test::FakeCloudBackend fake(dir / "cert.pem", dir / "cert.key");
  const fs::path config = test::write_cloud_config(dir.path(), fake, dir / "cert.pem");
  test::TestHost host(dir.path(), {}, {"--cloud-config", config.string()});
  test::HostEvents events(host);
  test::sign_in_by_email(host, events, fake);

  const auto save_label = [&](const std::string& name) {
    return host
        .invoke(
            "local_classification_save_label",
            {{"id", nullptr}, {"name", name}, {"description", name + "的照片"}, {"enabled", true}})
        .get<std::string>();
  };
  const std::string cat = save_label("猫");
  save_label("狗");
  std::vector<std::string> sources;
  for (int i = 1; i <= 6; ++i) {
    sources.push_back(
        test::write_photo(dir / "in" / ("p" + std::to_string(i) + ".jpg"), 64 + i, 48, i).string());
  }
  ASSERT_EQ(host.invoke("import_files", {{"sources", sources}}).size(), 6u);
  json settings = host.invoke("get_settings", json::object());
  settings["qiv_image_classification_enabled"] = true;
  host.invoke("update_settings", {{"settings", settings}});

  // The judge finds 猫, 狗, 猫 for three pictures and nothing for the other three; discovery
  // (through "qiv-proxy" under the judge's classification id), in the order it is asked, matches
  // 猫, proposes 鸟, and cannot tell.
  const std::string discoveries[] = {
      json{{"status", "matched"}, {"label_ids", {cat}}}.dump(),
      R"({"status":"new_label","label":{"name":"鸟","definition":"有羽毛","exclusion":"飞机","reason":"没有鸟类标签"}})",
      R"({"status":"undetermined"})"};
  std::atomic<int> judged{0}, discovered{0};
  fake.respond(test::CloudAccount::function_path("qiv-proxy"), [&](const test::RecordedRequest& r) {
    const json body = json::parse(r.body);
    if (body["action"] == "discover") {
      return test::ScriptedReply{.body = discoveries[discovered++ % 3]};
    }
    const int k = ++judged;
    const char* names[] = {"猫", "狗", "", "", "", "猫"};
    const json& criteria = body["request"]["questions"]["labels"]["criteria"];
    return test::ScriptedReply{
        .body = judge_answer(criteria, names[(k - 1) % 6], 0.9, "cls-" + std::to_string(k)).dump()};
  });

  EXPECT_EQ(
      host.invoke_text("local_classification_start", {{"install", false}, {"pendingOnly", false}}),
      "null");
  // The run's last progress record goes out before its library announcement.
  bool ended = false;
  ASSERT_TRUE(events.read_until([&](const std::vector<json>& seen) {
    const auto& e = seen.back();
    if (e["event"] == "local-classification://progress") ended = e["payload"]["busy"] == false;
    return ended && e["event"] == "library://assets-changed";
  })) << host.output();
  json last;
  for (const auto& e : events.events()) {
    if (e["event"] == "local-classification://progress") last = e["payload"];
  }
  EXPECT_EQ(last["phase"], "complete") << last;
  EXPECT_EQ(last["done"], 6) << last;
  EXPECT_EQ(last["failed"], 0) << last;
  EXPECT_EQ(judged.load(), 6);
  EXPECT_EQ(discovered.load(), 3);

  const fs::path db = test::library_db(host);
  // Every result the classifier wrote is 'local': three from the judge, one matched by discovery,
  // one on the new label.
  EXPECT_EQ(test::run_sqlite(db,
                             "SELECT t.name, a.origin, count(*) FROM asset_tags a JOIN tags t "
                             "ON t.id = a.tag_id GROUP BY t.name, a.origin ORDER BY t.name;"),
            "狗|local|1\n猫|local|3\n鸟|local|1\n");
  EXPECT_EQ(
      test::run_sqlite(db, "SELECT model, count(*) FROM local_visual_observations GROUP BY model;"),
      "qiv-choice-flat-top3-42/cloud-discovery-v8|6\n");
  EXPECT_EQ(test::run_sqlite(db,
                             "SELECT count(*) FROM local_visual_observations "
                             "WHERE description = '无法判断';"),
            "1\n");
  EXPECT_EQ(test::run_sqlite(db,
                             "SELECT source, classification_description FROM tags "
                             "WHERE name = '鸟';"),
            "auto|有羽毛\n排除：飞机\n");
  const json provenance = json::parse(
      test::run_sqlite(db, "SELECT classification_provenance FROM tags WHERE name = '鸟';"));
  EXPECT_EQ(provenance["kind"], "cloud") << provenance;
  EXPECT_EQ(provenance["reason"], "没有鸟类标签") << provenance;
}

}  // namespace
}  // namespace qv::shell
