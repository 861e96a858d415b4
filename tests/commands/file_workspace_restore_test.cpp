/*
 * Drives the two restore commands through the dispatcher: a preview lists what a folder's side
 * records would bring back and hands out a token, and the restore takes that token to carry it
 * out. The fixture supplies a scratch library, a separate picture folder and an app that records
 * emitted events. The main test uses the token once, tries it again after the library has changed,
 * then repeats the pair with nothing left to import. Events are checked after each step, since
 * they accumulate in the app over the whole test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/digest.h"
#include "common/pictures.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RestoreCommands : public ::testing::Test {
 protected:
  RestoreCommands() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    app_.deps->db = std::shared_ptr<db::Database>(&lib_.db(), [](db::Database*) {});
    app_.deps->paths = std::make_shared<core::assets::LibraryPaths>(lib_.paths());
  }
  // Runs before the members are destroyed, so the runtime stops while the dispatcher, the app and
  // the library it works with still exist.
  ~RestoreCommands() override { runtime_.shutdown(); }

  // A picture with the side record that describes it.
  void picture_with_record(const std::string& id, const std::string& file) {
    // The picture has to be written first: the record below stores the SHA-256 of the bytes read
    // back from disk.
    test::write_photo(folder_ / file, 32, 24, 1);
    const json record = {{"analyses", json::array()},
                         {"asset", {{"id", id}, {"name", id}}},
                         {"file", file},
                         {"prompts", json::array()},
                         {"sha256", test::sha256_hex(test::read_file(folder_ / file))},
                         {"tags", json::array()},
                         {"version", 2}};
    test::write_file(folder_ / ".quorvelle" / (id + ".json"), record.dump(2));
  }

  // Joins name and payload into one string. An event with a null payload is its bare name, so
  // comparing against plain names also proves that no payload was sent.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : app_.events()) {
      out.push_back(e.name + (e.payload.is_null() ? "" : " " + e.payload.dump()));
    }
    return out;
  }

  test::TestLibrary lib_;
  test::ScratchDir folder_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
};

TEST_F(RestoreCommands, PreviewThenRestoreThenNothingLeftToDo) {
  picture_with_record("A1", "a.jpg");
  const std::string root = folder_.path().string();
  auto preview = test::call(dispatcher_, "file_workspace_restore_preview",
                            json{{"root", root}, {"recursive", false}});
  ASSERT_TRUE(preview.ok) << preview.text;
  const std::string token = preview.value()["token"];
  // The reply holds resolved paths, so the expected text is built from the canonical folder; the
  // path passed as root could contain a link.
  const fs::path real = fs::canonical(folder_.path());
  EXPECT_EQ(preview.text, R"({"token":")" + token + R"(","items":[{"record_path":")" +
                              (real / ".quorvelle/A1.json").string() + R"(","file":")" +
                              (real / "a.jpg").string() +
                              R"(","asset_id":"A1","action":"import","message":")"
                              R"(恢复图片描述、生成参数、标签与提示词"}]})");
  EXPECT_TRUE(app_.events().empty()) << "a preview changes nothing";

  auto restored = test::call(dispatcher_, "file_workspace_restore",
                             json{{"root", root}, {"recursive", false}, {"token", token}});
  ASSERT_TRUE(restored.ok) << restored.text;
  EXPECT_EQ(restored.text, R"({"imported":1,"relinked":0})");
  const std::vector<std::string> both = {"library://assets-changed", "external-files://changed"};
  EXPECT_EQ(event_names(), both);
  // The restored asset keeps the id from its side record and is registered as hidden in the
  // library.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets WHERE id='A1' AND library_hidden=1"), 1);

  // The same token again: the preview it came from no longer holds.
  auto stale = test::call(dispatcher_, "file_workspace_restore",
                          json{{"root", root}, {"recursive", false}, {"token", token}});
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.text, R"("文件或本机记录已变化，请重新预览后恢复")");
  EXPECT_EQ(event_names(), both) << "no events after a failure";

  // A fresh preview of a folder that is all registered: nothing to do, yet both events.
  auto again = test::call(dispatcher_, "file_workspace_restore_preview",
                          json{{"root", root}, {"recursive", true}});
  ASSERT_TRUE(again.ok) << again.text;
  // A registered picture stays in the list, marked as existing, instead of being left out.
  EXPECT_EQ(again.value()["items"][0]["action"], "existing");
  auto nothing =
      test::call(dispatcher_, "file_workspace_restore",
                 json{{"root", root}, {"recursive", true}, {"token", again.value()["token"]}});
  ASSERT_TRUE(nothing.ok) << nothing.text;
  EXPECT_EQ(nothing.text, R"({"imported":0,"relinked":0})");
  // Two events from the first restore plus two from this one; the refused call in between added
  // none.
  EXPECT_EQ(event_names().size(), 4u);
  EXPECT_EQ(event_names()[2], both[0]);
  EXPECT_EQ(event_names()[3], both[1]);
}

TEST_F(RestoreCommands, FailuresOfTheScanAreTheReply) {
  // The root will be a plain file, which neither command can scan.
  test::write_file(folder_ / "file.jpg", "x");
  const std::string file = (folder_ / "file.jpg").string();
  auto preview = test::call(dispatcher_, "file_workspace_restore_preview",
                            json{{"root", file}, {"recursive", true}});
  ASSERT_FALSE(preview.ok);
  EXPECT_EQ(preview.text, R"("请选择文件夹")");
  // No preview gave out the token "t", yet the reply is about the folder: a failed scan is
  // reported ahead of a token mismatch.
  auto restore = test::call(dispatcher_, "file_workspace_restore",
                            json{{"root", file}, {"recursive", true}, {"token", "t"}});
  ASSERT_FALSE(restore.ok);
  EXPECT_EQ(restore.text, R"("请选择文件夹")");
  EXPECT_TRUE(app_.events().empty());
}

}  // namespace
}  // namespace qv::commands
