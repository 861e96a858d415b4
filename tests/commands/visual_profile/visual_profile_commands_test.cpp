// The visual-profile commands through the dispatcher: argument reading, reply forms, the texts
// of refusals, and a cloud extraction against the scripted cloud door.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/providers.h"
#include "common/scoped_env.h"
#include "common/test_library.h"
#include "core/visual_profile/seed.h"
#include "fakes/cloud_access/scripted_cloud_access.h"
#include "lib/app_handle.h"
#include "lib/dispatcher.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

using nlohmann::json;
using test::visual::caption;
using test::visual::folder;
using test::visual::picture;

// The application as these commands see it: they send no event, and every one sent is recorded.
class RecordingApp : public lib::AppHandle {
 public:
  // Keeps the name and drops the payload and the window. The lock is needed because a command may
  // send from a runtime thread while the test reads the list.
  void emit_event(std::string_view event, const nlohmann::json&, std::string_view) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event);
  }
  void request_restart() override {}
  // Returns a copy made under the lock, so the caller can go through it without holding the mutex.
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Mutable so that the const events() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Holds the reply as raw JSON text. A refusal is a JSON string, which is why the tests compare it
// with escaped quotes around it, and text keeps the member order that value() would sort away.
struct Answer {
  bool ok = false;
  std::string text;
  json value() const { return json::parse(text); }
};

// The caption given to all five pictures: JSON with an instruction label and one observed
// dimension, light.
const std::string kBrand =
    R"({"instruction":"quorvelle:brand-visual-observation:v2","dimensions":{"light":"暖光"}})";

// Each test starts with the folder F, five captioned pictures E0 to E4, and a scripted cloud. Only
// this family's commands are registered, so no other command can answer.
class VisualProfileCommandsTest : public ::testing::Test {
 protected:
  VisualProfileCommandsTest()
      : runtime_(2, 2),
        dispatcher_(runtime_, app_),
        cloud_(std::make_shared<test::ScriptedCloudAccess>()) {
    auto deps = std::make_shared<CommandDeps>();
    // lib_ owns the database, so the shared pointer gets a deleter that does nothing. Without it
    // the database would be destroyed twice.
    deps->db = std::shared_ptr<db::Database>(&lib_.db(), [](db::Database*) {});
    // The commands and the fixture share this object, so replies pushed by a test reach the
    // commands and the sent requests can be read back.
    deps->cloud = cloud_;
    deps->providers = test::shared_providers();
    cloud_->function_url = "https://cloud.test/functions/v1/visual-profile";
    EXPECT_TRUE(register_visual_profile_commands(dispatcher_, deps).has_value());
    folder(lib_, "F", "海边系列");
    for (int i = 0; i < 5; ++i) {
      const std::string id = "E" + std::to_string(i);
      picture(lib_, id, "F");
      caption(lib_, "c" + id, id, kBrand);
    }
  }
  // Shuts the runtime down while the members are still alive, before the dispatcher, the app and
  // the library are destroyed in turn.
  ~VisualProfileCommandsTest() override { runtime_.shutdown(); }

  // Turns the asynchronous reply into a plain return value by blocking on a future. The promise is
  // shared with the reply callback, so a reply that comes after the wait has given up still finds
  // it alive.
  Answer call(const std::string& name, json args) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    lib::Reply reply([done](bool ok, std::string text) { done->set_value({ok, std::move(text)}); });
    EXPECT_TRUE(dispatcher_.dispatch_command({name, std::move(args), "main", reply}));
    // Only a guard against a call that never answers.
    if (answer.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    return answer.get();
  }

  test::TestLibrary lib_;
  Runtime runtime_;
  RecordingApp app_;
  lib::Dispatcher dispatcher_;
  std::shared_ptr<test::ScriptedCloudAccess> cloud_;
};

// Takes ordered_json because the plain json type sorts its keys, which would make any check of the
// order meaningless.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Follows one profile through its life: preview, extraction as a draft, edits, confirmation,
// listing and archiving. Each step uses the id and the state left by the one before.
TEST_F(VisualProfileCommandsTest, ExtractEditConfirmListAndArchive) {
  const auto preview = call("visual_profile_preview", {{"folderId", "F"}, {"projectId", "x"}});
  ASSERT_TRUE(preview.ok) << preview.text;
  EXPECT_EQ(preview.value()["effective"], 5);

  const auto extracted = call("visual_profile_extract", {{"folderId", "F"}});
  ASSERT_TRUE(extracted.ok) << extracted.text;
  // Member order is the reply's: parse keeping it.
  const auto detail = nlohmann::ordered_json::parse(extracted.text);
  // The exact list pins both the members and their order, so adding or moving a member of the
  // reply breaks this test.
  EXPECT_EQ(keys_of(detail),
            (std::vector<std::string>{"id", "projectId", "folderId", "name", "version", "status",
                                      "extractor", "summary", "sourceCount", "ruleCount",
                                      "createdAt", "confirmedAt", "sourceScopeHash",
                                      "sourceAssetIds", "sourceRequirements", "rules",
                                      "contentThemes", "conflicts", "candidateDirections"}));
  EXPECT_EQ(detail["rules"][0]["id"], "");
  EXPECT_TRUE(detail["projectId"].is_null());
  const std::string id = detail["id"];

  // The rule has no polarity, and a rule with a missing member is refused.
  const auto bad_rule =
      call("visual_profile_update_draft",
           {{"profileId", id}, {"rules", json::array({{{"category", "light"}, {"value", "a"}}})}});
  EXPECT_FALSE(bad_rule.ok);
  // A rule may come as an object or as an array of its values in a fixed order, and one request
  // may mix the two. The count of 2 shows that both were read.
  const auto edited =
      call("visual_profile_update_draft",
           {{"profileId", id},
            {"rules", json::array({{{"category", "mood"}, {"value", " 静 "}, {"polarity", "must"}},
                                   json::array({"light", "暖", "prefer", 0.5})})}});
  ASSERT_TRUE(edited.ok) << edited.text;
  EXPECT_EQ(edited.value()["ruleCount"], 2);
  // Categories are matched by exact case: "light" passes above, "Light" is unknown.
  const auto refused = call(
      "visual_profile_update_draft",
      {{"profileId", id},
       {"rules", json::array({{{"category", "Light"}, {"value", "a"}, {"polarity", "must"}}})}});
  EXPECT_EQ(refused.text, "\"未知视觉类别：Light\"");

  const auto confirmed = call("visual_profile_confirm", {{"profileId", id}});
  ASSERT_TRUE(confirmed.ok) << confirmed.text;
  EXPECT_EQ(confirmed.value()["status"], "confirmed");
  // Confirming works once. The second call finds the profile no longer a draft and is refused.
  EXPECT_EQ(call("visual_profile_confirm", {{"profileId", id}}).text,
            "\"该视觉设定已确认或已归档\"");

  const auto listed = call("visual_profile_list", json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  // A listed entry has the first twelve members of the full reply; the hash, sources, rules and
  // what follows come only with the detail.
  EXPECT_EQ(keys_of(nlohmann::ordered_json::parse(listed.text)[0]),
            (std::vector<std::string>{"id", "projectId", "folderId", "name", "version", "status",
                                      "extractor", "summary", "sourceCount", "ruleCount",
                                      "createdAt", "confirmedAt"}));
  // Deleting archives the profile: it leaves the listing, but get still returns it with the status
  // "archived".
  EXPECT_EQ(call("visual_profile_delete", {{"profileId", id}}).text, "null");
  EXPECT_EQ(call("visual_profile_list", {{"folderId", "F"}}).text, "[]");
  EXPECT_EQ(call("visual_profile_get", {{"profileId", id}}).value()["status"], "archived");
  EXPECT_EQ(call("visual_profile_delete", {{"profileId", "nobody"}}).text, "\"视觉规范不存在\"");
  EXPECT_EQ(call("visual_profile_get", {{"profileId", "nobody"}}).text, "\"视觉设定不存在\"");
  EXPECT_TRUE(app_.events().empty());  // no command of the family sends one
}

TEST_F(VisualProfileCommandsTest, CloudExtractionFreezesSendsAndStores) {
  // Queued before the first call, yet that call is refused without sending anything, so the reply
  // is still there for the second.
  cloud_->push(
      200,
      R"({"status":"succeeded","draft":{"schemaVersion":1,"visualRules":[)"
      R"({"category":"light","value":"暖光","polarity":"must","supportingAssetIds":["E1","Z"]}]}})");
  // The folder holds five pictures and the caller expects two, so the set has changed since it was
  // looked at.
  const auto changed =
      call("visual_profile_cloud_extract", {{"folderId", "F"}, {"expectedAssetIds", {"E0", "E1"}}});
  EXPECT_EQ(changed.text, "\"品牌图片已发生变化，请重新查看后再总结\"");
  // The expected ids are compared as a set: the reversed order and the doubled E0 make no
  // difference.
  const auto done =
      call("visual_profile_cloud_extract",
           {{"folderId", "F"}, {"expectedAssetIds", {"E4", "E3", "E2", "E1", "E0", "E0"}}});
  ASSERT_TRUE(done.ok) << done.text;
  const json d = done.value();
  EXPECT_EQ(d["extractor"], "cloud_model");
  EXPECT_EQ(d["sourceCount"], 5);
  // The cloud also named "Z", which is not among the pictures sent, so it is dropped from the
  // rule.
  EXPECT_EQ(d["rules"][0]["supportingAssetIds"], json::array({"E1"}));
  const auto sent = cloud_->sent();
  // One request for two calls proves that the refused call never reached the cloud.
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].request.body);
  EXPECT_EQ(body["cards"].size(), 5u);
  // The cards follow the folder's order, not that of the expected ids, which began with E4.
  EXPECT_EQ(body["cards"][0]["assetId"], "E0");

  cloud_->push(fail(AppError::cloud("请先登录 Quorvelle 账号")));
  EXPECT_EQ(call("visual_profile_cloud_extract", {{"folderId", "F"}}).text,
            "\"cloud: 请先登录 Quorvelle 账号\"");
  // Still the one profile from the successful call: a failed extraction stores nothing.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM project_visual_profiles"), 1);
}

TEST_F(VisualProfileCommandsTest, ShareFilesRoundTrip) {
  const std::string id = call("visual_profile_extract", {{"folderId", "F"}}).value()["id"];
  const auto path = lib_.dir().path() / "share.json";
  // A fresh extraction is a draft, and only a confirmed profile can be exported.
  EXPECT_EQ(call("visual_profile_export", {{"profileId", id}, {"path", path.string()}}).text,
            "\"请先保存规范，再导出分享\"");
  ASSERT_TRUE(call("visual_profile_confirm", {{"profileId", id}}).ok);
  ASSERT_EQ(call("visual_profile_export", {{"profileId", id}, {"path", path.string()}}).text,
            "null");
  std::ifstream in(path);
  // Reads the whole file; the import command takes the content itself and not a path.
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const auto imported = call("visual_profile_import", {{"content", text}});
  ASSERT_TRUE(imported.ok) << imported.text;
  EXPECT_EQ(imported.value()["extractor"], "shared_file");
  // The imported profile gets a folder id built from its own id, so it is tied neither to F nor to
  // another import.
  EXPECT_EQ(imported.value()["folderId"], "import:" + imported.value()["id"].get<std::string>());
}

TEST_F(VisualProfileCommandsTest, ValidationPicturesAreCheckedBeforeAnythingIsKept) {
  const auto data = lib_.dir().path() / "app-data";
  // Moves the app data directory into the test's scratch folder until the end of the test, so the
  // commands look for pictures there.
  test::ScopedEnv env("QUORVELLE_APP_DATA_DIR", data.string().c_str());
  const auto dir = data / "visual-validation";
  std::filesystem::create_directories(dir);
  const auto picture_path = dir / "01JVALIDATION000000000000.png";
  { std::ofstream(picture_path) << "png"; }
  // Taken before any command runs, so the comparison below catches an asset added by a refused
  // call.
  const auto assets_before = lib_.count("SELECT COUNT(*) FROM assets");

  // An unknown profile is refused before the picture is ingested: no stray asset, file kept.
  EXPECT_EQ(call("visual_profile_confirm_validation",
                 {{"profileId", "nobody"}, {"imagePath", picture_path.string()}})
                .text,
            "\"视觉设定不存在\"");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), assets_before);
  EXPECT_TRUE(std::filesystem::exists(picture_path));

  const auto outside = lib_.dir().path() / "outside.png";
  { std::ofstream(outside) << "png"; }
  // Three ways to be refused with the same text: an existing file outside the validation folder,
  // the folder itself, and a file inside it that does not exist.
  for (const auto& path : {outside, dir, dir / "missing.png"}) {
    EXPECT_EQ(call("visual_profile_discard_validation", {{"imagePath", path.string()}}).text,
              "\"验证图文件不存在或路径非法\"")
        << path;
  }
  // The refusal came before any removal, so the file outside is untouched.
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_EQ(call("visual_profile_discard_validation", {{"imagePath", picture_path.string()}}).text,
            "null");
  EXPECT_FALSE(std::filesystem::exists(picture_path));

  // The theme is two spaces around an ideographic space, which trims to nothing and falls below
  // the minimum of one. The profile "x" does not exist either, so the theme is checked first.
  EXPECT_EQ(
      call("visual_profile_generate_validation", {{"profileId", "x"}, {"theme", " \u3000 "}}).text,
      "\"cloud: 验证主题需在 1–120 字之间\"");
  // One character is long enough, so the check moves on to the profile and fails there.
  EXPECT_EQ(
      call("visual_profile_generate_validation", {{"profileId", "nobody"}, {"theme", "杯"}}).text,
      "\"视觉设定不存在\"");
  // Neither generation call got as far as the cloud.
  EXPECT_TRUE(cloud_->sent().empty());
}

}  // namespace
}  // namespace qv::commands
