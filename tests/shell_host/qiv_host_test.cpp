// Cloud classification through qv-test-host, signed in on the fake backend: the Qiv judge and
// cloud discovery over six imported pictures, then the library as the sqlite3 shell reads it;
// and a folder outside the library classified into its own record.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/child_output.h"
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

// Signed in on the fake, with the labels 猫 and 狗 and the Qiv switch on.
class QivHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "cert.key");
    fake_.emplace(dir_ / "cert.pem", dir_ / "cert.key");
    const fs::path config = test::write_cloud_config(dir_.path(), *fake_, dir_ / "cert.pem");
    host_.emplace(dir_.path(), std::map<std::string, std::optional<std::string>>{},
                  std::vector<std::string>{"--cloud-config", config.string()});
    events_.emplace(*host_);
    test::sign_in_by_email(*host_, *events_, *fake_);
    cat_ = save_label("猫");
    save_label("狗");
    json settings = host_->invoke("get_settings", json::object());
    settings["qiv_image_classification_enabled"] = true;
    host_->invoke("update_settings", {{"settings", settings}});
  }

  std::string save_label(const std::string& name) {
    return host_
        ->invoke(
            "local_classification_save_label",
            {{"id", nullptr}, {"name", name}, {"description", name + "的照片"}, {"enabled", true}})
        .get<std::string>();
  }

  // The progress records from the first in phase "scanning" or the start of a run to its last,
  // once `last` arrived after the run's final record.
  std::vector<json> run_to_end(const std::string& last) {
    bool ended = false;
    EXPECT_TRUE(events_->read_until([&](const std::vector<json>& seen) {
      const auto& e = seen.back();
      if (e["event"] == "local-classification://progress") ended = e["payload"]["busy"] == false;
      return ended && e["event"] == last;
    })) << host_->output();
    std::vector<json> progress;
    for (const auto& e : events_->events()) {
      if (e["event"] == "local-classification://progress") progress.push_back(e["payload"]);
    }
    return progress;
  }

  test::ScratchDir dir_;
  test::SecretServiceSession keyring_{dir_ / "keyring"};
  std::optional<test::FakeCloudBackend> fake_;
  std::optional<test::TestHost> host_;
  std::optional<test::HostEvents> events_;
  std::string cat_;
};

TEST_F(QivHostTest, SixPicturesJudgedDiscoveredAndWrittenToTheLibrary) {
  auto& host = *host_;
  auto& fake = *fake_;
  const std::string& cat = cat_;
  std::vector<std::string> sources;
  for (int i = 1; i <= 6; ++i) {
    sources.push_back(
        test::write_photo(dir_ / "in" / ("p" + std::to_string(i) + ".jpg"), 64 + i, 48, i)
            .string());
  }
  ASSERT_EQ(host.invoke("import_files", {{"sources", sources}}).size(), 6u);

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
    return test::ScriptedReply{.body = test::qiv_judge_answer(criteria, names[(k - 1) % 6], 0.9,
                                                              "cls-" + std::to_string(k))
                                           .dump()};
  });

  EXPECT_EQ(
      host.invoke_text("local_classification_start", {{"install", false}, {"pendingOnly", false}}),
      "null");
  // The run's last progress record goes out before its library announcement.
  const json last = run_to_end("library://assets-changed").back();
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

// A folder outside the library, classified on its own record: two files with the same content,
// one in a subfolder. Every picture is judged 猫.
TEST_F(QivHostTest, AFolderIsScannedJudgedAndRecordedInItsOwnFile) {
  const fs::path folder = fs::weakly_canonical(dir_ / "photos");
  const std::string same = test::photo_bytes(64, 48, 1, test::ImageFormat::Jpeg);
  test::write_file(folder / "a.jpg", same);
  test::write_file(folder / "b.jpg", same);
  test::write_photo(folder / "sub" / "c.png", 50, 40, 2);
  fake_->respond(
      test::CloudAccount::function_path("qiv-proxy"), [](const test::RecordedRequest& r) {
        const json body = json::parse(r.body);
        const json& criteria = body["request"]["questions"]["labels"]["criteria"];
        return test::ScriptedReply{.body =
                                       test::qiv_judge_answer(criteria, "猫", 0.9, "cls").dump()};
      });

  EXPECT_EQ(host_->invoke_text("folder_classification_start", {{"root", folder.string()},
                                                               {"recursive", true},
                                                               {"pendingOnly", false},
                                                               {"tagId", nullptr}}),
            "null");
  const auto progress = run_to_end("folder-classification://changed");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["phase"], "scanning") << progress.front();
  EXPECT_EQ(progress.back()["phase"], "complete") << progress.back();
  EXPECT_EQ(progress.back()["message"], "文件夹分类完成");

  const fs::path record = folder / ".quorvelle" / "classification.json";
  EXPECT_EQ(test::run_program("jq", {"-c", "[.pictures[].path]", record.string()}),
            R"(["a.jpg","b.jpg","sub/c.png"])"
            "\n");
  // ULID ids; every picture tagged 猫 by the classifier, with the judge's observation.
  EXPECT_EQ(
      test::run_program("jq",
                        {"-r",
                         "[.pictures[] | (.id | test(\"^[0-9A-HJKMNP-TV-Z]{26}$\")), (.tags | "
                         "map(.[0] + \":\" + .[1]) | join(\",\")), (.observation != null)] | "
                         "map(tostring) | join(\" \")",
                         record.string()}),
      "true " + cat_ + ":local true true " + cat_ + ":local true true " + cat_ + ":local true\n");
  // The library's labels are the folder's too.
  EXPECT_EQ(
      test::run_program("jq", {"-r",
                               "[.labels[].name | select(. == \"猫\" or . == \"狗\")] | sort | "
                               "join(\",\")",
                               record.string()}),
      "狗,猫\n");
  // One preview per distinct content, and the folder's lock given back.
  std::size_t previews = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (e.path().parent_path().filename() == "folder-classification-previews") ++previews;
  }
  EXPECT_EQ(previews, 2u);
  EXPECT_FALSE(fs::exists(folder / ".quorvelle" / "classification.lock"));
}

}  // namespace
}  // namespace qv::shell
