// The outside-file commands through the dispatcher: arguments, replies, the files they let the
// pages load and the events they send, in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/pictures.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// lib_ is declared first and so destroyed last, after the dispatcher, app and runtime that work on
// its database.
class ExternalFileCommandsTest : public ::testing::Test {
 protected:
  ExternalFileCommandsTest() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    // The deleter does nothing because lib_ owns the database; the shared_ptr only lends it to the
    // commands, and a default deleter would free it a second time.
    app_.deps->db = std::shared_ptr<db::Database>(&lib_.db(), [](db::Database*) {});
    app_.deps->paths = std::make_shared<core::assets::LibraryPaths>(lib_.paths());
  }
  ~ExternalFileCommandsTest() override { runtime_.shutdown(); }

  // Writes a picture into a folder beside the library. The folder is canonical so that replies and
  // allowed files can be compared as exact paths even if the scratch directory is reached through
  // a symlink. Another seed gives another picture of the same size.
  fs::path outside(const std::string& name, int seed) {
    const fs::path p = fs::canonical(lib_.dir().path()) / "outside" / name;
    test::write_file(p, test::photo_bytes(64, 48, seed));
    return p;
  }
  test::CallResult call(const std::string& name, json args) {
    return test::call(dispatcher_, name, std::move(args));
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events()) out.push_back(e.name);
    return out;
  }

  test::TestLibrary lib_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
};

const std::vector<std::string> kLocalFilesChangedEvents = {"library://assets-changed",
                                                           "external-files://changed"};

TEST_F(ExternalFileCommandsTest, ReferenceFamily) {
  const fs::path pic = outside("pic.png", 1);
  const auto indexed = call("external_files_index", {{"path", pic.string()}});
  ASSERT_TRUE(indexed.ok) << indexed.text;
  const json asset = indexed.value();
  const std::string id = asset["id"];
  EXPECT_EQ(asset["store_path"], pic.string());
  EXPECT_EQ(asset["source"], "external");
  // Indexing lets the pages load exactly this one file and announces nothing.
  EXPECT_EQ(app_.allowed_files(), std::vector<fs::path>{pic});
  EXPECT_TRUE(app_.events().empty());

  lib_.add_project("p1");
  lib_.add_member("p1", id);
  const auto listed = call("external_files_references", {{"projectId", "p1"}});
  ASSERT_TRUE(listed.ok) << listed.text;
  // Each reference pairs the asset, in the same form the index call replied, with its status. An
  // unknown project gives an empty list, not an error.
  EXPECT_EQ(listed.value(), json::array({{{"asset", asset}, {"status", "available"}}}));
  EXPECT_EQ(call("external_files_references", {{"projectId", "none"}}).text, "[]");

  // Same path, different content: without acceptChanges the update must notice this and refuse.
  test::write_file(pic, test::photo_bytes(64, 48, 2));
  const auto refused = call("external_files_update",
                            {{"assetId", id}, {"path", pic.string()}, {"acceptChanges", false}});
  EXPECT_EQ(refused.text,
            R"("图片内容与原引用不同，请选择原图片；修改后的图片需使用「更新引用」")");
  // A string is a bad argument here and must not pass as consent to the change.
  EXPECT_FALSE(call("external_files_update",
                    {{"assetId", id}, {"path", pic.string()}, {"acceptChanges", "yes"}})
                   .ok);
  // Neither refusal may send an event; the list checked after the accepted update relies on
  // starting empty.
  EXPECT_TRUE(app_.events().empty());
  const auto updated = call("external_files_update",
                            {{"assetId", id}, {"path", pic.string()}, {"acceptChanges", true}});
  ASSERT_TRUE(updated.ok) << updated.text;
  const std::vector<std::string> update_events = {"library://assets-changed",
                                                  "external-files://changed", "analyses://changed"};
  EXPECT_EQ(event_names(), update_events);
  // New content also touches the analyses, so the last event names the asset and the caption kind,
  // while the first carries no payload.
  EXPECT_EQ(app_.events().back().payload, json({{"asset_id", id}, {"kind", "caption"}}));
  EXPECT_EQ(app_.events().front().payload, nullptr);

  const auto copied = call("external_files_copy", {{"assetId", id}});
  ASSERT_TRUE(copied.ok) << copied.text;
  EXPECT_EQ(copied.value()["source"], "imported");
  // The copy adds two events to the three from the update.
  EXPECT_EQ(app_.events().size(), 5u);
}

TEST_F(ExternalFileCommandsTest, AllowanceRefusedAfterTheChangeFailsWithoutEvents) {
  const fs::path pic = outside("pic.png", 1);
  const std::string id = call("external_files_index", {{"path", pic.string()}}).value()["id"];
  // Set only after indexing, which needs file access itself; from here on the update is the call
  // that gets refused.
  app_.refuse_file_access = "scope says no";
  const auto r = call("external_files_update",
                      {{"assetId", id}, {"path", pic.string()}, {"acceptChanges", true}});
  // The refusal text becomes the reply unchanged, and the events of a successful update are held
  // back.
  EXPECT_EQ(r.text, R"("scope says no")");
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(ExternalFileCommandsTest, BrowsePreviewAndMedia) {
  const fs::path a = outside("a.png", 1);
  // The capital B tells the sort orders apart: by bytes "B.png" would come before "a.png", but the
  // listing ignores case and puts folders first, giving sub, a.png, B.png.
  outside("B.png", 2);
  fs::create_directories(a.parent_path() / "sub");
  const auto page = call("external_files_browse", {{"path", a.parent_path().string()}});
  ASSERT_TRUE(page.ok) << page.text;
  const json reply = page.value();
  EXPECT_EQ(reply["path"], a.parent_path().string());
  EXPECT_EQ(reply["total"], 3);
  ASSERT_EQ(reply["entries"].size(), 3u);
  EXPECT_EQ(reply["entries"][0]["name"], "sub");
  EXPECT_EQ(reply["entries"][1]["name"], "a.png");
  // Browsing does not make previews; the entry stays null until external_files_preview has run for
  // the file, as checked again below.
  EXPECT_EQ(reply["entries"][1]["preview"], nullptr);
  // Keys in their fixed order.
  EXPECT_EQ(page.text.find(R"({"path":)"), 0u);
  EXPECT_NE(page.text.find(R"("directory":false,"version":")"), std::string::npos);
  const auto offset = call("external_files_browse",
                           {{"path", a.parent_path().string()}, {"offset", 2}, {"all", nullptr}});
  // Three entries with offset 2 leave one. The null `all` counts as not given.
  EXPECT_EQ(offset.value()["entries"].size(), 1u);
  EXPECT_FALSE(call("external_files_browse", {{"offset", -1}}).ok);

  const auto made = call("external_files_preview", {{"path", a.string()}});
  ASSERT_TRUE(made.ok) << made.text;
  // Asking again for an unchanged file gives the identical reply.
  EXPECT_EQ(call("external_files_preview", {{"path", a.string()}}).text, made.text);
  const auto listed_again = call("external_files_browse", {{"path", a.parent_path().string()}});
  EXPECT_EQ(listed_again.value()["entries"][1]["preview"], made.value());

  const auto media = call("external_files_media", {{"path", a.string()}});
  EXPECT_EQ(media.value(), a.string());
  // Browsing and previewing have allowed no file so far; only the media call did.
  EXPECT_EQ(app_.allowed_files(), std::vector<fs::path>{a});
  EXPECT_EQ(call("external_files_media", {{"path", (a.parent_path() / "sub").string()}}).text,
            R"("请选择支持的图片或视频")");
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(ExternalFileCommandsTest, RenameAndDelete) {
  const fs::path pic = outside("pic.png", 1);
  lib_.add_asset_at("a1", pic);
  const auto renamed =
      call("local_file_rename", {{"assetId", "a1"}, {"path", pic.string()}, {"name", "new"}});
  ASSERT_TRUE(renamed.ok) << renamed.text;
  EXPECT_EQ(renamed.text, "null");
  // The new name was given without an extension, and the file keeps its ".png".
  const fs::path now = pic.parent_path() / "new.png";
  EXPECT_EQ(app_.allowed_files(), std::vector<fs::path>{now});
  EXPECT_EQ(event_names(), kLocalFilesChangedEvents);

  // The old path is gone after the rename, so deleting there fails although the asset id is right,
  // and the event count stays at two.
  EXPECT_EQ(call("local_file_delete", {{"assetId", "a1"}, {"path", pic.string()}}).text,
            R"x("io: No such file or directory (os error 2)")x");
  EXPECT_EQ(app_.events().size(), 2u);
  const auto deleted = call("local_file_delete", {{"assetId", "a1"}, {"path", now.string()}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_FALSE(fs::exists(now));
  // The delete adds two events to the two from the rename.
  EXPECT_EQ(app_.events().size(), 4u);
  EXPECT_FALSE(call("local_file_delete", {{"assetId", "a1"}}).ok);
}

}  // namespace
}  // namespace qv::commands
