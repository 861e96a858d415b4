// A picture dragged out of the source browser through qv-test-host, signed in on the fake
// backend with automatic classification on: the claim starts the drag's analysis (read through
// the view's session from a loopback site, judged by "qiv-proxy"), the capture takes the bytes
// that analysis read, and the finish writes the judge's labels onto the captured asset. A judge
// that fails ends the finish with its text, pauses automatic classification and keeps the
// picture.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "common/cloud_host.h"
#include "common/library_checks.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/secret_service.h"
#include "common/test_host.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/https_server.h"
#include "fakes/image_host/image_host.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SourceBrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "cert.key");
    fake_.emplace(dir_ / "cert.pem", dir_ / "cert.key");
    const fs::path config = test::write_cloud_config(dir_.path(), *fake_, dir_ / "cert.pem");
    host_.emplace(dir_.path(), std::map<std::string, std::optional<std::string>>{},
                  std::vector<std::string>{"--cloud-config", config.string()});
    events_.emplace(*host_);
    test::sign_in_by_email(*host_, *events_, *fake_);
    for (const char* name : {"猫", "狗"}) {
      host_->invoke("local_classification_save_label",
                    {{"id", nullptr},
                     {"name", name},
                     {"description", std::string(name) + "的照片"},
                     {"enabled", true}});
    }
    json settings = host_->invoke("get_settings", json::object());
    settings["qiv_image_classification_enabled"] = true;
    host_->invoke("update_settings", {{"settings", settings}});
    host_->invoke("local_classification_enable", {{"enabled", true}});

    site_.serve("gallery.html", "text/html", "<html><body><img src='cat.jpg'></body></html>");
    site_.serve("cat.jpg", "image/jpeg", test::photo_bytes(320, 240, 3));
    site_.serve("dog.jpg", "image/jpeg", test::photo_bytes(300, 200, 4));
    origin_ = "http://127.0.0.1:" + std::to_string(site_.port());
    const json bounds = {{"x", 0}, {"y", 40}, {"width", 800}, {"height", 600}};
    host_->invoke("open_source_browser", {{"url", page()}, {"bounds", bounds}});
  }

  std::string page() const { return origin_ + "/file/gallery.html"; }
  std::string image(const std::string& name) const { return origin_ + "/file/" + name; }

  // Claim, capture and finish of one drop, as the main page calls them; the finish's HTTP status
  // and body.
  std::pair<int, std::string> drop(const std::string& drag, const std::string& picture,
                                   std::string& asset_id) {
    EXPECT_EQ(host_->invoke("claim_source_browser_analysis",
                            {{"dragId", drag}, {"imageUrl", picture}, {"pageUrl", page()}}),
              json(true));
    const json asset = host_->invoke(
        "capture_source_browser_image",
        {{"imageUrl", picture}, {"pageUrl", page()}, {"projectId", nullptr}, {"dragId", drag}});
    asset_id = asset.at("id").get<std::string>();
    auto finish = host_->start_invoke("finish_source_browser_analysis",
                                      {{"dragId", drag}, {"assetId", asset_id}});
    return test::TestHost::answer_of(finish);
  }

  std::size_t picture_reads(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& p : site_.paths()) n += p == "/file/" + name ? 1 : 0;
    return n;
  }

  test::ScratchDir dir_;
  test::SecretServiceSession keyring_{dir_ / "keyring"};
  std::optional<test::FakeCloudBackend> fake_;
  std::optional<test::TestHost> host_;
  std::optional<test::HostEvents> events_;
  test::ImageHost site_;
  std::string origin_;
};

TEST_F(SourceBrowserHostTest, AClaimedDragEndsInTheJudgesLabelsOnTheCapturedAsset) {
  std::atomic<int> judged{0};
  fake_->respond(test::CloudAccount::function_path("qiv-proxy"),
                 [&](const test::RecordedRequest& r) {
                   const json body = json::parse(r.body);
                   ++judged;
                   const json& criteria = body["request"]["questions"]["labels"]["criteria"];
                   return test::ScriptedReply{
                       .body = test::qiv_judge_answer(criteria, "猫", 0.9, "cls-drag").dump()};
                 });
  std::string asset;
  const auto [status, body] = drop(std::string(32, 'a'), image("cat.jpg"), asset);
  ASSERT_EQ(status, 200) << body << host_->output();
  EXPECT_EQ(json::parse(body), json::array({"猫"}));
  EXPECT_EQ(judged.load(), 1);
  // The capture took the bytes the analysis read: the site was asked once.
  EXPECT_EQ(picture_reads("cat.jpg"), 1u);

  const fs::path db = test::library_db(*host_);
  EXPECT_EQ(
      test::run_sqlite(db, "SELECT source, source_url FROM assets WHERE id = '" + asset + "';"),
      "extension|" + page() + "\n");
  EXPECT_EQ(test::run_sqlite(db,
                             "SELECT t.name, a.origin FROM asset_tags a JOIN tags t "
                             "ON t.id = a.tag_id WHERE a.asset_id = '" +
                                 asset + "' ORDER BY t.name;"),
            "猫|local\n");
  // The slot is empty again: a second finish for the drag finds nothing.
  auto again = host_->start_invoke("finish_source_browser_analysis",
                                   {{"dragId", std::string(32, 'a')}, {"assetId", asset}});
  EXPECT_EQ(test::TestHost::answer_of(again).second, R"("预分析已失效，图片已保留")");
}

TEST_F(SourceBrowserHostTest, AFailedJudgementPausesAutomaticClassificationAndKeepsThePicture) {
  fake_->respond(test::CloudAccount::function_path("qiv-proxy"), [](const test::RecordedRequest&) {
    return test::ScriptedReply{.status = 500, .body = R"({"error":"judge down"})"};
  });
  std::string asset;
  const auto [status, body] = drop(std::string(32, 'b'), image("dog.jpg"), asset);
  ASSERT_NE(status, 200) << body;
  const std::string text = json::parse(body).get<std::string>();
  EXPECT_EQ(text, "云端分类请求失败（HTTP 500），此图未写入标签");

  const fs::path db = test::library_db(*host_);
  EXPECT_EQ(test::run_sqlite(db, "SELECT COUNT(*) FROM assets WHERE id = '" + asset + "';"), "1\n");
  EXPECT_EQ(
      test::run_sqlite(db, "SELECT COUNT(*) FROM asset_tags WHERE asset_id = '" + asset + "';"),
      "0\n");
  const json state = host_->invoke("local_classification_status", json::object());
  EXPECT_EQ(state["phase"], "error") << state;
  EXPECT_EQ(state["last_error"], text) << state;
  EXPECT_EQ(state["enabled"], false) << state;
}

}  // namespace
}  // namespace qv::shell
