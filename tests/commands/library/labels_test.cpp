#include <gtest/gtest.h>

#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;

class LabelCommandsTest : public LibraryCommandsTest {
 protected:
  // Starts from an empty table, so the total of two labels below counts only what the test saved.
  LabelCommandsTest() { exec("DELETE FROM tags"); }
  // Returns name, description and the enabled flag as stored, the flag as a number, so expected
  // rows end in 1 or 0.
  json label_row(const std::string& id) {
    return json::array(
        {lib_.text("SELECT name FROM tags WHERE id='" + id + "'"),
         lib_.text("SELECT classification_description FROM tags WHERE id='" + id + "'"),
         count("SELECT classification_enabled FROM tags WHERE id='" + id + "'")});
  }
};

TEST_F(LabelCommandsTest, SaveCreatesThenEditsAndAnnouncesOnlySuccess) {
  // A null id creates a label. ` #海报 ` is stored as `海报` and ` d ` as `d`, so outer spaces and the
  // leading `#` are removed.
  const json id =
      ok("local_classification_save_label",
         {{"id", nullptr}, {"name", " #海报 "}, {"description", " d "}, {"enabled", true}});
  ASSERT_TRUE(id.is_string()) << id;
  EXPECT_EQ(label_row(id), json::parse(R"(["海报","d",1])"));
  EXPECT_EQ(events("library://assets-changed").size(), 1u);

  EXPECT_EQ(ok("local_classification_save_label",
               {{"id", id}, {"name", "海报"}, {"description", "changed"}, {"enabled", false}}),
            id);
  EXPECT_EQ(label_row(id), json::parse(R"(["海报","changed",0])"));
  EXPECT_EQ(events("library://assets-changed").size(), 2u);

  // Without "id" a label is made; refusals reach the page unchanged and announce nothing.
  const json poster = ok("local_classification_save_label",
                         {{"name", "Poster"}, {"description", ""}, {"enabled", true}});
  EXPECT_NE(poster, id);
  // `POSTER` clashes with the stored `Poster`, so names are compared without regard to case. The
  // long description is 600 letters plus a space, 601 in all: it is refused although trimming
  // would bring it to 600, so the length is taken first.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"name", "POSTER"}, {"description", ""}, {"enabled", true}},
       "同名标签已存在，请编辑已有标签"},
      {{{"id", "gone"}, {"name", "free"}, {"description", ""}, {"enabled", true}}, "标签已不存在"},
      {{{"name", "\n"}, {"description", ""}, {"enabled", true}},
       "标签需为 1–40 个字符，不能包含换行"},
      {{{"name", "x"}, {"description", std::string(600, 'x') + " "}, {"enabled", true}},
       "分类说明最多 600 字"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejected("local_classification_save_label", c.args), c.error) << c.args;
  }
  // A missing name, a text where a boolean belongs and a missing description must each fail; the
  // wording is left open.
  for (const auto& args : {json{{"description", ""}, {"enabled", true}},
                           json{{"name", "x"}, {"description", ""}, {"enabled", "yes"}},
                           json{{"name", "x"}, {"enabled", true}}}) {
    EXPECT_FALSE(call("local_classification_save_label", args).ok) << args;
  }
  // Three saves succeeded: two creations and one edit.
  EXPECT_EQ(events("library://assets-changed").size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 2);
}

TEST_F(LabelCommandsTest, ProjectAndGlobalViewsThroughTheDispatcher) {
  add_asset({.id = "A"});
  add_asset({.id = "H", .hidden = true});
  add_project("P", "p");
  add_member("P", "A");
  add_member("P", "H");
  exec(
      "INSERT INTO tags (id, name) VALUES ('t1', 'one'), ('t2', 'two');"
      "INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('A','t1','manual'), "
      "('H','t1','local'), ('H','t2','legacy');");
  // Keys the counts by label id, so the comparisons do not depend on the order of the labels.
  const auto counts = [](const json& labels) {
    json out = json::object();
    for (const auto& l : labels) out[l["id"].get<std::string>()] = l["count"];
    return out;
  };
  // `H` is hidden and not counted: `t1` gives 1 although two members carry it, and `t2` stays
  // listed with 0.
  EXPECT_EQ(counts(ok("project_classification_labels", {{"projectId", "P"}})),
            json::parse(R"({"t1":1,"t2":0})"));
  EXPECT_EQ(rejected("project_classification_labels", {{"projectId", "nope"}}), "项目已不存在");
  EXPECT_FALSE(call("project_classification_labels", json::object()).ok);

  const std::string path_h = lib_.text("SELECT store_path FROM assets WHERE id='H'");
  // Here the hidden `H` does count, because its path is given. `A` also carries `t1` but its path
  // is not in the list, so `t1` stays at 1. The unknown path is dropped without an error.
  const json view = ok("global_classification_view", {{"paths", {path_h, "/elsewhere"}}});
  EXPECT_EQ(counts(view["labels"]), json::parse(R"({"t1":1,"t2":1})"));
  ASSERT_EQ(view["pictures"].size(), 1u) << view;
  EXPECT_EQ(view["pictures"][0]["id"], "H");
  EXPECT_EQ(view["pictures"][0]["path"], path_h);
  EXPECT_FALSE(call("global_classification_view", {{"paths", "not a list"}}).ok);
  EXPECT_TRUE(events("library://assets-changed").empty());  // views change nothing
}

}  // namespace
}  // namespace qv::commands::testing
