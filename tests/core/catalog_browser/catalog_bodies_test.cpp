#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "common/pictures.h"
#include "core/catalog_browser/catalog_filter.h"

namespace qv::core::catalog_browser::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;
namespace browser = core::catalog_browser;
using Json = nlohmann::json;

json images(json extra = json::object()) {
  json f = {{"kind", "all"}, {"media", "images"}};
  f.update(extra);
  return f;
}

TEST(CatalogFilterTest, ConditionsAndValuesComeInTheOrderCollected) {
  auto full = browser::parse_catalog_filter(json{{"kind", "tags"},
                                                 {"id", "T"},
                                                 {"media", "images"},
                                                 {"projectId", "P"},
                                                 {"query", "a"},
                                                 {"generated", true},
                                                 {"color", "red"}});
  ASSERT_TRUE(full);
  auto where = browser::build_catalog_where(*full);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->values, (Ids{"P", "%a%", "red", "T"}));
  EXPECT_EQ(std::count(where->sql.begin(), where->sql.end(), '?'), 4);

  struct Case {
    json filter;
    std::string error;  // empty: success
    Ids values;
    std::string ends_with;
  };
  const std::vector<Case> cases = {
      {{{"kind", "collections"}, {"media", "images"}}, "", {}, " AND 0"},
      {{{"kind", "tags"}, {"media", "videos"}}, "", {}, "('mp4','mov','webm','m4v','avi','mkv')"},
      {{{"kind", "all"}, {"id", "X"}, {"media", "images"}}, "", {}, "'tif','tiff')"},
      {{{"kind", "tags"}, {"id", "__catalog_untagged__"}, {"media", "images"}},
       "",
       {},
       "NOT EXISTS(SELECT 1 FROM asset_tags t WHERE t.asset_id=a.id)"},
      {{{"kind", "collections"}, {"id", "__catalog_untagged__"}, {"media", "images"}},
       "",
       {"__catalog_untagged__"},
       "s.id=ac.folder_id)"},
      {{{"kind", "all"}, {"media", "images"}, {"query", "50%_off\\x"}},
       "",
       {"%50\\%\\_off\\\\x%"},
       "a.name LIKE ? ESCAPE '\\'"},
      {{{"kind", "all"}, {"media", "images"}, {"query", ""}}, "", {}, "'tif','tiff')"},
      {{{"kind", "all"}, {"media", "images"}, {"color", ""}}, "", {""}, "c.bucket=?)"},
      {{{"kind", "all"}, {"media", "images"}, {"generated", false}},
       "",
       {},
       "a.generation_session_id IS NULL"},
      {{{"kind", "all"}, {"media", "images"}, {"generated", nullptr}}, "", {}, "'tif','tiff')"},
      {{{"kind", "all"}, {"media", "Images"}}, "未知素材类型", {}, ""},
      {{{"kind", "all"}, {"media", ""}}, "未知素材类型", {}, ""},
      {{{"kind", "Tags"}, {"media", "images"}}, "未知素材视图", {}, ""},
      {{{"kind", "nope"}, {"media", "nope"}}, "未知素材类型", {}, ""},
  };
  for (const auto& c : cases) {
    auto filter = browser::parse_catalog_filter(c.filter);
    ASSERT_TRUE(filter) << c.filter.dump();
    auto w = browser::build_catalog_where(*filter);
    if (!c.error.empty()) {
      ASSERT_FALSE(w) << c.filter.dump();
      EXPECT_EQ(format_app_error(w.error()), c.error);
      continue;
    }
    ASSERT_TRUE(w) << c.filter.dump();
    EXPECT_EQ(w->values, c.values) << c.filter.dump();
    EXPECT_TRUE(w->sql.ends_with(c.ends_with)) << c.filter.dump() << "\n" << w->sql;
    EXPECT_TRUE(w->sql.starts_with(browser::kVisibleCondition)) << w->sql;
  }

  // The seven-value array form, and what the reader refuses.
  auto array = browser::parse_catalog_filter(
      json::array({"tags", "T", nullptr, "images", nullptr, nullptr, "red"}));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->id, "T");
  EXPECT_EQ(array->color, "red");
  auto short_array = browser::parse_catalog_filter(json::array({"tags", "T"}));
  ASSERT_FALSE(short_array);
  EXPECT_NE(format_app_error(short_array.error()).find("struct CatalogFilter with 7 elements"),
            std::string::npos)
      << format_app_error(short_array.error());
  EXPECT_FALSE(browser::parse_catalog_filter(json{{"kind", "all"}}));
  EXPECT_FALSE(browser::parse_catalog_filter(json{{"kind", "all"}, {"media", 3}}));
  EXPECT_FALSE(
      browser::parse_catalog_filter(json{{"kind", "all"}, {"media", "images"}, {"generated", 1}}));
}

class CatalogBodiesTest : public CatalogFixture {
 protected:
  void tag(const std::string& asset, const std::string& tag_id) {
    exec("INSERT OR IGNORE INTO tags(id,name) VALUES('" + tag_id + "','" + tag_id + "')");
    exec("INSERT INTO asset_tags(asset_id,tag_id) VALUES('" + asset + "','" + tag_id + "')");
  }
  json overview(json filter, json context = nullptr) {
    return ok("catalog_overview", {{"filter", filter}, {"contextProject", context}});
  }
  std::int64_t tag_count(const json& reply, const std::string& id, const char* key = "count") {
    for (const auto& t : reply["catalog"]["tags"]) {
      if (t["id"] == id) return t[key];
    }
    ADD_FAILURE() << "no tag " << id;
    return -1;
  }
};

TEST_F(CatalogBodiesTest, OverviewCountsTheViewWithFourStatements) {
  add_asset({.id = "A", .created_at = 30, .name = "cat one"});
  add_asset({.id = "B", .created_at = 20, .name = "Cat two", .session = "s1"});
  add_asset({.id = "C", .created_at = 10, .name = "dog", .ext = "JPG"});
  add_asset({.id = "H", .created_at = 5, .name = "hidden", .hidden = true});
  add_asset({.id = "V", .created_at = 40, .name = "clip", .ext = "mp4"});
  add_asset({.id = "N", .created_at = 50, .name = "noext", .ext = std::nullopt});
  add_project("P", "p");
  add_member("P", "A");
  add_member("P", "H");
  tag("A", "t1");
  tag("B", "t1");
  tag("H", "t1");
  tag("V", "t2");
  exec("INSERT INTO tags(id,name) VALUES('t3','unused')");
  exec(
      "INSERT INTO task_queue(id,kind,payload,created_at,project_id) VALUES('j','generation','"
      R"({"prompt":"  sunset ","media":"video","turns":[{"prompt":"y"},{"media":"image","prompt":"z"},{"prompt":"   "}]})"
      "',1,'P')");
  exec(
      R"(INSERT INTO analyses(id,asset_id,kind,payload) VALUES('g','A','generation_meta','{"project_id":"P","prompt_raw":"y","appliedPrompt":"w"}'))");

  auto all = overview(images(), "P");
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["untagged"], 1);
  EXPECT_EQ(tag_count(all, "t1"), 2);
  EXPECT_EQ(tag_count(all, "t1", "projectCount"), 2);  // the hidden member counts here
  EXPECT_EQ(tag_count(all, "t3"), 0);
  EXPECT_EQ(all["catalog"]["prompts"], json({"w", "y", "z"}));
  EXPECT_EQ(all["catalog"]["tag_asset_ids"], json::object());
  EXPECT_EQ(all.begin().key(), "catalog");

  auto none = overview(images());
  EXPECT_EQ(tag_count(none, "t1", "projectCount"), 0);
  EXPECT_EQ(none["catalog"]["prompts"], json::array());

  auto untagged = overview(images({{"kind", "tags"}, {"id", "__catalog_untagged__"}}));
  EXPECT_EQ(untagged["total"], untagged["untagged"]);
  EXPECT_EQ(tag_count(untagged, "t1"), 0);

  auto by_tag = overview(images({{"kind", "tags"}, {"id", "t1"}, {"query", "CAT"}}));
  EXPECT_EQ(by_tag["total"], 2);
  EXPECT_EQ(tag_count(by_tag, "t1"), 2);
  EXPECT_EQ(overview(images({{"generated", true}}))["total"], 1);
  EXPECT_EQ(overview(images({{"projectId", "P"}}))["total"], 1);

  auto videos = overview({{"kind", "all"}, {"media", "videos"}});
  EXPECT_EQ(videos["total"], 1);
  EXPECT_EQ(videos["untagged"], 0);
  auto empty = overview(images({{"kind", "collections"}}));
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(tag_count(empty, "t1"), 0);

  EXPECT_EQ(rejected("catalog_overview", {{"filter", images({{"kind", "Tags"}})}}), "未知素材视图");
  EXPECT_FALSE(call("catalog_overview", {{"filter", {{"kind", "all"}}}}).ok);
}

TEST_F(CatalogBodiesTest, PagesAndIdsShareOneOrderAndClampTheirLimits) {
  for (int i = 0; i < 300; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "a%03d", i);
    add_asset({.id = id, .created_at = 1000 + i / 2});  // pairs share a time
  }
  add_asset({.id = "zz-no-time", .created_at = 0});
  exec("UPDATE assets SET created_at=NULL WHERE id='zz-no-time'");

  auto page = ok("catalog_page", {{"filter", images()}, {"offset", 0}, {"limit", 1000}});
  auto ids = ok("catalog_ids", {{"filter", images()}, {"offset", 0}, {"limit", 240}});
  ASSERT_EQ(page.size(), 240u);
  EXPECT_EQ(CatalogFixture::ids(page), ids.get<Ids>());
  EXPECT_EQ(ids[0], "a298");  // newest first, equal times by id
  EXPECT_EQ(ids[1], "a299");

  EXPECT_EQ(ok("catalog_ids", {{"filter", images()}, {"offset", 0}, {"limit", 1000}}).size(), 301u);
  auto last = ok("catalog_ids", {{"filter", images()}, {"offset", 300}, {"limit", 5000}});
  EXPECT_EQ(last, json({"zz-no-time"}));
  for (int limit : {0, -5}) {
    EXPECT_EQ(ok("catalog_page", {{"filter", images()}, {"offset", -10}, {"limit", limit}}).size(),
              1u);
  }
  EXPECT_EQ(ok("catalog_ids", {{"filter", images()}, {"offset", 900}, {"limit", 5}}),
            json::array());
  EXPECT_FALSE(call("catalog_page", {{"filter", images()}, {"offset", 1.5}, {"limit", 5}}).ok);
  EXPECT_FALSE(call("catalog_page", {{"filter", images()}, {"limit", 5}}).ok);
  EXPECT_EQ(ok("catalog_page",
               {{"filter", images({{"kind", "collections"}})}, {"offset", 0}, {"limit", 5}}),
            json::array());
}

TEST_F(CatalogBodiesTest, NameSearchMatchesTheLiteralTextOnly) {
  add_asset({.id = "A", .name = "50%_off\\x sale"});
  add_asset({.id = "B", .name = "50 percent off x"});
  add_asset({.id = "C", .name = "500_offAx"});
  add_asset({.id = "D", .name = "É"});
  add_asset({.id = "E", .name = "a b"});
  auto found = [&](const std::string& q) {
    return ok("catalog_ids", {{"filter", images({{"query", q}})}, {"offset", 0}, {"limit", 50}})
        .get<Ids>();
  };
  EXPECT_EQ(found("50%_off\\x"), Ids{"A"});
  EXPECT_EQ(found("é"), Ids{});
  EXPECT_EQ(found(" "), (Ids{"A", "B", "E"}));
}

TEST_F(CatalogBodiesTest, ProjectAndCollectionScopesFollowTheirRules) {
  add_asset({.id = "X", .hidden = true});
  exec("INSERT INTO external_assets(asset_id,fingerprint) VALUES('X','f')");
  add_asset({.id = "Y"});
  add_project("P", "p");
  add_member("P", "X");
  add_member("P", "Y");
  auto ids_of = [&](const json& filter) {
    return ok("catalog_ids", {{"filter", filter}, {"offset", 0}, {"limit", 50}}).get<Ids>();
  };
  EXPECT_EQ(ids_of(images()), (Ids{"X", "Y"}));  // a hidden external asset is visible
  EXPECT_EQ(ids_of(images({{"projectId", "P"}})), Ids{"Y"});

  const std::string top = ok("save_collection_node", {{"name", "top"}});
  const std::string mid = ok("save_collection_node", {{"name", "mid"}, {"parentId", top}});
  exec("INSERT INTO folders(id,name,parent_id,kind) VALUES('plain','plain','" + mid +
       "','folder')");
  exec("INSERT INTO folders(id,name,parent_id,kind) VALUES('below','below','plain','collection')");
  ok("set_collection_members", {{"id", mid}, {"assetIds", {"X"}}, {"added", true}});
  ok("set_collection_members", {{"id", "below"}, {"assetIds", {"Y"}}, {"added", true}});
  ok("set_collection_members", {{"id", top}, {"assetIds", {"X"}}, {"added", true}});
  EXPECT_EQ(ids_of(images({{"kind", "collections"}, {"id", top}})), Ids{"X"});
  EXPECT_EQ(ids_of(images({{"kind", "collections"}, {"id", "below"}})), Ids{"Y"});
  EXPECT_EQ(ids_of(images({{"kind", "collections"}, {"id", "plain"}})), Ids{});
}

TEST_F(CatalogBodiesTest, ColourBatchesFillMissingBucketsOnce) {
  const auto red = dir_.path() / "red.png";
  test::save_picture(test::solid(32, 32, 230, 20, 20), red, test::ImageFormat::Png);
  add_asset({.id = "a1", .colors = R"(["#ff0000"])"});  // stored: no thumbnail needed
  add_asset({.id = "a2"});                              // no colours, no thumbnail
  add_asset({.id = "a3", .colors = "[]"});              // never selected
  add_asset({.id = "a4"});
  exec("UPDATE assets SET thumb_path='" + red.string() + "' WHERE id='a4'");
  add_asset({.id = "a5"});
  exec("UPDATE assets SET thumb_path='/nowhere/t.jpg' WHERE id='a5'");
  add_asset({.id = "a6", .colors = R"(["not a colour"])"});

  auto batch = ok("catalog_prepare_colors", {{"filter", images({{"color", "red"}})}});
  EXPECT_EQ(batch, json::parse(R"({"after":"a6","more":false,"failed":2,"updated":3})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_colors WHERE asset_id IN ('a1','a4') AND "
                  "bucket='red'"),
            2);
  EXPECT_EQ(lib_.text("SELECT colors FROM assets WHERE id='a1'"), R"(["#ff0000"])");
  EXPECT_EQ(overview(images({{"color", "red"}}))["total"], 2);

  // The cursor moves past everything; a new pass looks at the failures and the bucketless again.
  EXPECT_EQ(ok("catalog_prepare_colors", {{"filter", images()}, {"after", "a6"}}),
            json::parse(R"({"after":null,"more":false,"failed":0,"updated":0})"));
  EXPECT_EQ(ok("catalog_prepare_colors", {{"filter", images()}}),
            json::parse(R"({"after":"a6","more":false,"failed":2,"updated":1})"));
}

TEST_F(CatalogBodiesTest, AFullColourBatchSaysMoreMayFollow) {
  for (int i = 0; i < 60; ++i) {
    add_asset({.id = "c" + std::to_string(100 + i), .colors = R"(["#0000ff"])"});
  }
  EXPECT_EQ(ok("catalog_prepare_colors", {{"filter", images()}}),
            json::parse(R"({"after":"c159","more":true,"failed":0,"updated":60})"));
  EXPECT_EQ(ok("catalog_prepare_colors", {{"filter", images()}, {"after", "c159"}}),
            json::parse(R"({"after":null,"more":false,"failed":0,"updated":0})"));
}

TEST_F(CatalogBodiesTest, MaterialCatalogCountsVisibleImagesPerTag) {
  add_asset({.id = "A", .created_at = 10});
  add_asset({.id = "B", .created_at = 20, .ext = "PNG"});
  add_asset({.id = "H", .created_at = 30, .hidden = true});
  add_asset({.id = "X", .created_at = 40, .hidden = true});
  exec("INSERT INTO external_assets(asset_id,fingerprint) VALUES('X','f')");
  add_asset({.id = "V", .created_at = 50, .ext = "mp4"});
  add_asset({.id = "N", .created_at = 60, .ext = std::nullopt});
  add_project("P", "p");
  add_member("P", "H");
  add_member("P", "A");
  for (const char* a : {"A", "B", "H", "X", "V", "N"}) tag(a, "t1");
  exec("INSERT INTO tags(id,name,classification_description) VALUES('t0','empty','d')");

  auto with = ok("material_catalog", {{"projectId", "P"}});
  auto without = ok("material_catalog");
  EXPECT_EQ(with["tag_asset_ids"], json::parse(R"({"t1":["X","B","A"]})"));
  EXPECT_EQ(without["tag_asset_ids"], with["tag_asset_ids"]);
  EXPECT_EQ(with["collections"], without["collections"]);
  for (const auto& t : with["tags"]) {
    if (t["id"] == "t1") {
      EXPECT_EQ(
          t, json::parse(R"({"id":"t1","name":"t1","description":"","count":3,"projectCount":2})"));
    }
  }
  for (const auto& t : without["tags"]) EXPECT_EQ(t["projectCount"], 0);
  auto r = call("material_catalog");
  EXPECT_TRUE(r.text.starts_with(R"({"tags":[)")) << r.text;

  auto list = [&](json args) { return CatalogFixture::ids(ok("material_catalog_assets", args)); };
  EXPECT_EQ(list({{"kind", "tags"}, {"id", "t1"}}), (Ids{"X", "B", "A"}));
  EXPECT_EQ(list({{"kind", "tags"}}), (Ids{"V", "X", "B", "A"}));
  EXPECT_EQ(list({{"kind", "tags"}, {"id", "t1"}, {"projectId", "P"}}), Ids{"A"});
  EXPECT_EQ(list({{"kind", "tags"}, {"id", "nope"}}), Ids{});
  EXPECT_EQ(list({{"kind", "collections"}, {"id", "nope"}}), Ids{});
  EXPECT_EQ(rejected("material_catalog_assets", {{"kind", "Tags"}}), "未知素材视图");
}

}  // namespace
}  // namespace qv::core::catalog_browser::testing
