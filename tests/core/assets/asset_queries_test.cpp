/*
 * Runs the listing, smart query, collection, colour and tag queries against a small seeded library
 * and compares the ids they return, in order. The fixture seeds a fresh library for each of its
 * tests, which pass project filters and pages to the queries, and ids_of reduces the resulting
 * assets to ids. A4 is hidden and stays out of the expected lists even where its tag, colour or
 * collection matches. A separate test builds its own folders and compares the collections' JSON
 * text with the serialised records.
 */
#include "core/assets/asset_queries.h"

#include <gtest/gtest.h>

#include "core/assets/library_test_util.h"
#include "support/json_append.h"

namespace qv::core::assets {
namespace {

using qv::test::TestLibrary;
using testing::make_asset;

// A failed query records a non-fatal failure with its error text and yields an empty list, so a
// case that expects no ids cannot pass on an error.
std::vector<std::string> ids_of(const Result<std::vector<Asset>>& r) {
  EXPECT_TRUE(r) << (r ? "" : format_app_error(r.error()));
  std::vector<std::string> out;
  if (r) {
    for (const auto& a : *r) out.push_back(a.id);
  }
  return out;
}

using Ids = std::vector<std::string>;

// A5 (newest) .. A1; A2 in project P1, A3 in P2, A4 hidden; folders, tags, a collection, colours.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Folders go in before the assets because A1 and A2 point at F1. S2 gets no smart_query and
    // keeps NULL, which is not the same as S3's query with an empty tag name.
    lib.exec(
        "INSERT INTO folders (id, name, kind) VALUES ('F1','Inbox','folder'),"
        "('S1','Smart','smart'),('S2','NullSmart','smart'),('S3','EmptyTag','smart'),"
        "('C1','Coll','collection'),('C0','Another','collection');"
        "UPDATE folders SET smart_query='tag:cat' WHERE id='S1';"
        "UPDATE folders SET smart_query='tag:' WHERE id='S3';");
    for (int i = 1; i <= 5; ++i) {
      Asset a = make_asset("A" + std::to_string(i), "n" + std::to_string(i));
      // Distinct times fix the newest-first order: A5 gets 1005 and A1 gets 1001.
      a.created_at = 1000 + i;
      if (i <= 2) a.folder_id = "F1";
      if (i == 3) a.ext = "jpg";
      if (i == 4) a.library_hidden = true;
      if (i == 5) a.source = "extension";
      // A1 and A4 carry a generation session, while A2 only has the source text "generated"; the
      // source:generated case tells the two apart.
      if (i == 1 || i == 4) a.generation_session_id = "sess";
      if (i == 2) a.source = "generated";
      ASSERT_TRUE(insert_asset(lib.db(), a));
    }
    // Link rows follow the assets they name. In C1, A1 joined last (9) and A5 first (1), the
    // reverse of their own times, so sorting by either time gives a different list.
    lib.exec(
        "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES "
        "('P1','One','/w1','k1',1),('P2','Two','/w2','k2',1);"
        "INSERT INTO project_assets (project_id, asset_id, created_at) VALUES "
        "('P1','A2',1),('P2','A3',1);"
        "INSERT INTO tags (id, name, source) VALUES ('T1','cat','manual'),('T2','dog','auto');"
        "INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('A1','T1','user'),"
        "('A4','T1','user'),('A1','T2','model'),('A3','T1','user');"
        "INSERT INTO asset_collections (asset_id, folder_id, created_at) VALUES "
        "('A1','C1',9),('A5','C1',1),('A4','C1',5);"
        "INSERT INTO asset_colors (asset_id, bucket) VALUES ('A1','red'),('A2','red'),"
        "('A4','red'),('A3','blue');");
  }
  TestLibrary lib;
  const ProjectFilter all{};
  // With no project chosen, the flag drops assets that belong to some project, here A2 and A3.
  const ProjectFilter hide{std::nullopt, true};
  const ProjectFilter p1{"P1", false};
  const ProjectFilter p1_hide{"P1", true};
  const Page page{};
};

TEST_F(Listing, FolderPagesAndProjectFilter) {
  EXPECT_EQ(ids_of(list_assets_in_folder(lib.db(), std::nullopt, all, page)),
            (Ids{"A5", "A3", "A2", "A1"}));
  EXPECT_EQ(ids_of(list_assets_in_folder(lib.db(), std::nullopt, hide, page)), (Ids{"A5", "A1"}));
  EXPECT_EQ(ids_of(list_assets_in_folder(lib.db(), std::nullopt, p1, page)), (Ids{"A2"}));
  // A chosen project overrides the hide flag; otherwise A2, itself a project asset, would vanish
  // and the list would be empty.
  EXPECT_EQ(ids_of(list_assets_in_folder(lib.db(), std::nullopt, p1_hide, page)), (Ids{"A2"}));
  EXPECT_EQ(ids_of(list_assets_in_folder(lib.db(), "F1", all, page)), (Ids{"A2", "A1"}));
  // Collection membership lives in asset_collections, not in folder_id, so C1 asked for as a
  // folder is empty rather than an error, just like an unknown id.
  EXPECT_EQ(ids_of(list_assets_in_folder(lib.db(), "C1", all, page)), (Ids{}));
  EXPECT_EQ(ids_of(list_assets_in_folder(lib.db(), "nope", all, page)), (Ids{}));
  // Smart folders run their query; a NULL query is the plain page; "tag:" wants an empty name.
  EXPECT_EQ(ids_of(list_assets_in_folder(lib.db(), "S1", all, page)), (Ids{"A3", "A1"}));
  EXPECT_EQ(ids_of(list_assets_in_folder(lib.db(), "S2", hide, page)), (Ids{"A5", "A1"}));
  EXPECT_EQ(ids_of(list_assets_in_folder(lib.db(), "S3", all, page)), (Ids{}));

  // A page is limit, then offset: {2, 1} skips A5 and takes A3 and A2. A limit of -1 means no
  // limit, so {-1, 3} skips three of the four visible assets and leaves A1.
  EXPECT_EQ(ids_of(list_assets_in_folder(lib.db(), std::nullopt, all, {2, 1})), (Ids{"A3", "A2"}));
  EXPECT_EQ(ids_of(list_assets_in_folder(lib.db(), std::nullopt, all, {0, 0})), (Ids{}));
  EXPECT_EQ(ids_of(list_assets_in_folder(lib.db(), std::nullopt, all, {-1, 10})), (Ids{}));
  EXPECT_EQ(ids_of(list_assets_in_folder(lib.db(), std::nullopt, all, {-1, 3})), (Ids{"A1"}));

  // The count must apply the same hidden and project rules as the unpaged listing: 4, 2, 1 and 1
  // for these filters.
  for (const auto& f : {all, hide, p1, p1_hide}) {
    auto count = count_library_assets(lib.db(), f);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count,
              static_cast<std::int64_t>(
                  ids_of(list_assets_in_folder(lib.db(), std::nullopt, f, {-1, 0})).size()));
  }
}

TEST_F(Listing, SmartQueries) {
  // Prefixes and extensions are case-sensitive: Tag:cat is not recognised and, like plain text or
  // an empty query, lists all visible assets, while ext:JPG misses the stored jpg. A known prefix
  // with an unknown or empty value matches nothing. source:generated goes by the generation
  // session, so it finds A1, and A2 falls under source:!generated despite its source text.
  struct Case {
    const char* query;
    Ids expected;
  } cases[] = {
      {"tag:cat", {"A3", "A1"}},
      {"tag:dog", {"A1"}},
      {"Tag:cat", {"A5", "A3", "A2", "A1"}},
      {"TAG:cat", {"A5", "A3", "A2", "A1"}},
      {"source:generated", {"A1"}},
      {"source:!generated", {"A5", "A3", "A2"}},
      {"source:extension", {"A5"}},
      {"source:!generatex", {}},
      {"source:", {}},
      {"ext:jpg", {"A3"}},
      {"ext:JPG", {}},
      {"", {"A5", "A3", "A2", "A1"}},
      {"cat", {"A5", "A3", "A2", "A1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(query_library_assets(lib.db(), c.query, all, page)), c.expected) << c.query;
  }
  // The project filter applies on top of the query: A3 has the cat tag but sits in P2, so A1
  // remains.
  EXPECT_EQ(ids_of(query_library_assets(lib.db(), "tag:cat", hide, page)), (Ids{"A1"}));
  EXPECT_EQ(ids_of(query_library_assets(lib.db(), "ext:png", p1, page)), (Ids{"A2"}));
}

TEST_F(Listing, CollectionsColoursAndTags) {
  // Sorted by the asset's own time, not the time it joined the collection, which would put A1 (9)
  // before A5 (1).
  EXPECT_EQ(ids_of(list_collection_assets(lib.db(), "C1", all, page)), (Ids{"A5", "A1"}));
  EXPECT_EQ(ids_of(list_collection_assets(lib.db(), "C1", p1, page)), (Ids{}));
  EXPECT_EQ(ids_of(list_collection_assets(lib.db(), "C1", all, {1, 1})), (Ids{"A1"}));

  EXPECT_EQ(ids_of(list_assets_by_color_blocking(lib.db(), std::nullopt, "red", all, page)),
            (Ids{"A2", "A1"}));
  EXPECT_EQ(ids_of(list_assets_by_color_blocking(lib.db(), std::nullopt, "red", hide, page)),
            (Ids{"A1"}));
  // Folder and colour must both match: the only blue asset, A3, is not in F1.
  EXPECT_EQ(ids_of(list_assets_by_color_blocking(lib.db(), "F1", "blue", all, page)), (Ids{}));

  auto colls = list_collections_blocking(lib.db());
  ASSERT_TRUE(colls);
  // Fatal, because the checks below index both entries.
  ASSERT_EQ(colls->size(), 2u);
  EXPECT_EQ((*colls)[0],
            (LibraryFolder{"C0", "Another", std::nullopt, "collection", std::nullopt}));
  EXPECT_EQ((*colls)[1].name, "Coll");

  // An entry joins the tag's name and source with the origin of its link to the asset: dog takes
  // auto from tags and model from asset_tags. Comparing whole vectors also fixes dog before cat.
  auto tags = list_asset_tags_blocking(lib.db(), "A1");
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags,
            (std::vector<AssetTagEntry>{{"dog", "auto", "model"}, {"cat", "manual", "user"}}));
  EXPECT_TRUE(list_asset_tags_blocking(lib.db(), "nope")->empty());
}

// The collection list's text is the text its records write: names that need escaping, parents
// and smart queries present or absent, other kinds left out, ties of names.
TEST(CollectionsText, IsWhatTheRecordsWrite) {
  TestLibrary lib;
  struct Case {
    const char* id;
    std::string name;
    const char* parent;
    const char* kind;
    const char* smart_query;
  } cases[] = {
      {"c1", "plain", nullptr, "collection", nullptr},
      {"c2", "quote \" and \\ back", "c1", "collection", nullptr},
      {"c3", "line\nbreak\ttab\x01", "c2", "collection", "tag:x"},
      {"c4", "海报 😀", nullptr, "collection", ""},
      {"c5", "", "gone", "collection", nullptr},
      {"c6", "plain", nullptr, "collection", nullptr},
      {"f1", "a folder", nullptr, "folder", nullptr},
      {"s1", "a smart one", nullptr, "smart", "tag:cat"},
      {"n1", "no kind", nullptr, nullptr, nullptr},
  };
  lib.exec("PRAGMA foreign_keys=OFF");
  for (const auto& c : cases) {
    auto conn = lib.db().lock();
    // A null pointer is stored as SQL NULL, while c4's empty smart query stays an empty string;
    // the text has to keep the two apart.
    ASSERT_TRUE(conn.execute(
        "INSERT INTO folders (id, name, parent_id, kind, smart_query) VALUES (?1,?2,?3,?4,?5)",
        c.id, c.name, c.parent ? std::optional<std::string>(c.parent) : std::nullopt,
        c.kind ? std::optional<std::string>(c.kind) : std::nullopt,
        c.smart_query ? std::optional<std::string>(c.smart_query) : std::nullopt));
  }
  lib.exec("PRAGMA foreign_keys=ON");
  const auto listed = list_collections_blocking(lib.db());
  ASSERT_TRUE(listed);
  // These are c1 to c6; n1, whose kind is NULL, is left out along with the folder and smart rows.
  EXPECT_EQ(listed->size(), 6u);
  std::string written;
  json::append_value(written, *listed);
  const auto text = collections_text(lib.db());
  ASSERT_TRUE(text) << format_app_error(text.error());
  EXPECT_EQ(*text, written);
  // Two equal texts could share the same malformed escape, so the JSON is also parsed on its own.
  EXPECT_TRUE(nlohmann::json::accept(*text)) << *text;

  lib.exec("DELETE FROM folders");
  // No rows yield an empty array; value_or turns a failed call into text that cannot match.
  EXPECT_EQ(collections_text(lib.db()).value_or("error"), "[]");
}

}  // namespace
}  // namespace qv::core::assets
