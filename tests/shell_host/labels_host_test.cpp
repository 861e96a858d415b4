// The label commands through qv-test-host, the real back end in its own process: the reply bytes
// as the page receives them, next to what the label store gives for the same library.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_host.h"
#include "core/labels/views.h"
#include "db/database.h"
#include "support/json_write.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

TEST(LabelsHostTest, SaveAndBothViewsAnswerTheStoresBytes) {
  test::ScratchDir dir;
  test::TestHost host(dir.path());
  test::HostEvents events(host);

  const std::string id = host.invoke_text(
      "local_classification_save_label",
      {{"id", nullptr}, {"name", "  #夜景\u3000"}, {"description", "说明"}, {"enabled", true}});
  EXPECT_TRUE(std::regex_match(id, std::regex(R"("[0-9A-HJKMNP-TV-Z]{26}")"))) << id;
  EXPECT_TRUE(events.read_until([](const std::vector<nlohmann::json>& seen) {
    for (const auto& e : seen) {
      if (e["event"] == "library://assets-changed") return true;
    }
    return false;
  }));

  const fs::path photo = test::write_photo(dir / "in" / "photo.png", 64, 48, 1);
  const nlohmann::json imported = host.invoke("import_files", {{"sources", {photo.string()}}});
  ASSERT_EQ(imported.size(), 1u) << imported;
  const std::string asset = imported[0]["id"];
  const std::string stored = imported[0]["store_path"];
  const std::string project = test::project_with_thread(host, "labels");
  host.invoke("add_assets_to_project", {{"projectId", project}, {"assetIds", {asset}}});
  host.invoke("set_asset_tags", {{"assetId", asset}, {"names", {"夜景"}}, {"source", "manual"}});

  const std::string project_reply =
      host.invoke_text("project_classification_labels", {{"projectId", project}});
  const std::string global_reply =
      host.invoke_text("global_classification_view", {{"paths", {stored, stored, "/x"}}});

  // The same answers from the store over a second connection to the host's library.
  auto db = db::open_database(test::library_db(host));
  ASSERT_TRUE(db) << format_app_error(db.error());
  const auto labels = core::labels::project_classification_labels(*db, project);
  ASSERT_TRUE(labels) << format_app_error(labels.error());
  EXPECT_EQ(project_reply, json::write_json_text(*labels).value_or("?"));
  const auto view = core::labels::global_classification_view(*db, {stored, "/x"});
  ASSERT_TRUE(view) << format_app_error(view.error());
  EXPECT_EQ(global_reply, json::write_json_text(*view).value_or("?"));

  // The saved label, counted once in both, in the record's key order.
  const std::string label_json = R"({"id":)" + id +
                                 R"(,"name":"夜景","description":"说明","enabled":true,"count":1,)"
                                 R"("has_examples":true,"dimension":null,"provenance":null})";
  EXPECT_NE(project_reply.find(label_json), std::string::npos) << project_reply;
  EXPECT_NE(global_reply.find(label_json), std::string::npos) << global_reply;
  EXPECT_TRUE(global_reply.ends_with(R"("pictures":[{"id":")" + asset + R"(","path":")" + stored +
                                     R"(","tags":[)" + id + "]}]}"))
      << global_reply;
}

}  // namespace
}  // namespace qv::shell
