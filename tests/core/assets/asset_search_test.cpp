/*
 * Checks asset search in two layers: the patterns and SQL text built from a query string, then
 * real searches over a seeded library. The fixture adds assets and runs searches, and its test
 * attaches folders, tags, projects, prompts and captions before comparing the ids found, newest
 * first. Positive terms must all match, and a leading dash excludes.
 */
#include "core/assets/asset_search.h"

#include <gtest/gtest.h>

#include "core/assets/library_test_util.h"
#include "core/records/analyses.h"

namespace qv::core::assets {
namespace {

using qv::test::TestLibrary;
using testing::make_asset;
using Ids = std::vector<std::string>;

TEST(SearchPattern, Escaping) {
  // Backslash, percent and underscore are escaped so that LIKE takes them literally; unescaped,
  // the term _ would match any non-empty text. The outer percent signs stay wildcards.
  struct Case {
    const char* term;
    const char* pattern;
  } cases[] = {
      {"cat", "%cat%"}, {"50%_a\\b", "%50\\%\\_a\\\\b%"}, {"\\%", "%\\\\\\%%"}, {"_", "%\\_%"},
      {"猫", "%猫%"},
  };
  for (const auto& c : cases) EXPECT_EQ(like_pattern(c.term), c.pattern) << c.term;
}

TEST(SearchStatementText, TermsNumbersAndEmptyQueries) {
  // A query without a positive term builds no statement, so -dog alone does not list everything
  // lacking dog.
  for (const char* q : {"", "   ", "-dog", "-a -b", "\u3000"}) {
    EXPECT_TRUE(build_search_statement(q).empty()) << q;
  }
  // Wide and no-break spaces separate terms too. A lone dash is an ordinary term, and --x loses
  // one dash to become the negative term -x. Positive patterns come first: cat and - take ?1 and
  // ?2, dog and -x take ?3 and ?4.
  const auto st = build_search_statement("cat\u3000-dog\u00a0- --x");
  EXPECT_EQ(st.patterns, (std::vector<std::string>{"%cat%", "%-%", "%dog%", "%-x%"}));
  // LIKE on a NULL field gives NULL, and NOT NULL is still NULL, which would drop the asset;
  // COALESCE prevents that.
  EXPECT_NE(st.sql.find("AND NOT COALESCE((a.name LIKE ?3 ESCAPE"), std::string::npos);
  EXPECT_NE(st.sql.find("AND NOT COALESCE((a.name LIKE ?4 ESCAPE"), std::string::npos);
  // The fixed parameters follow the four patterns: project ?5, hide flag ?6, limit ?7. Code that
  // binds the statement depends on this order.
  EXPECT_NE(st.sql.find("pf.project_id IS ?5)) AND (?6 = 0 OR ?5 IS NOT NULL"), std::string::npos);
  EXPECT_TRUE(st.sql.ends_with("ORDER BY a.created_at DESC LIMIT ?7"));
}

class Search : public ::testing::Test {
 protected:
  void add(const std::string& id, const std::string& name, int created) {
    Asset a = make_asset(id, name);
    a.created_at = created;
    ASSERT_TRUE(insert_asset(lib.db(), a));
  }
  // The default limit is well above the number of assets added, so expected lists are complete.
  Ids find(const std::string& q, ProjectFilter f = {}, std::int64_t limit = 500) {
    auto r = search_assets_blocking(lib.db(), q, f, limit);
    EXPECT_TRUE(r) << (r ? "" : format_app_error(r.error()));
    Ids out;
    if (r) {
      for (const auto& a : *r) out.push_back(a.id);
    }
    return out;
  }
  TestLibrary lib;
};

TEST_F(Search, FieldsTermsAndEscapes) {
  // Times fall from 10 to 1, so results come back in the order added here.
  add("N1", "black cat", 10);
  add("N2", "cat and dog", 9);
  add("N3", "100% cotton", 8);
  add("N4", "1000 pieces", 7);
  add("N5", "a_b", 6);
  add("N6", "axb", 5);
  add("N7", "back\\slash", 4);
  add("N8", "hidden cat", 3);
  add("F1", "plain", 2);
  add("F2", "plain", 1);
  lib.exec(
      "UPDATE assets SET library_hidden=1 WHERE id='N8';"
      "UPDATE assets SET source_url='https://example.com/Zebra' WHERE id='F1';"
      "INSERT INTO folders (id, name) VALUES ('FO','收藏夹');"
      "UPDATE assets SET folder_id='FO' WHERE id='F2';"
      "INSERT INTO tags (id, name) VALUES ('T1','风景');"
      "INSERT INTO asset_tags (asset_id, tag_id) VALUES ('F1','T1');"
      "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES "
      "('P1','Alpha','/w1','k1',1),('P2','Beta','/w2','k2',1);"
      "INSERT INTO project_assets (project_id, asset_id, created_at) VALUES ('P1','F2',1),"
      "('P2','F2',1),('P2','N1',1);");
  ASSERT_TRUE(records::insert_prompt(lib.db(), "PR1", std::nullopt, "a misty mountain", "manual",
                                     std::nullopt));
  ASSERT_TRUE(records::link_asset_prompt(lib.db(), "F2", "PR1", "main"));
  // Only section bodies are searched: 金色 finds F1, but titleword and onlytext find nothing.
  ASSERT_TRUE(records::insert_analysis(
      lib.db(), {"C1",
                 "F1",
                 "caption",
                 R"({"text":"onlytext","sections":[{"title":"titleword","body":"金色阳光"}]})",
                 {},
                 {}}));
  ASSERT_TRUE(records::insert_analysis(
      lib.db(),
      {"C2", "F1", "caption", R"({"sections":[{"title":"t","body":"second caption"}]})", {}, {}}));

  // 100% finds N3 but not N4's 1000, and a_b finds N5 but not axb. The query second reaches F1
  // through its other caption.
  struct Case {
    const char* query;
    Ids expected;
  } cases[] = {
      {"cat", {"N1", "N2"}},
      {"CAT", {"N1", "N2"}},
      {"cat dog", {"N2"}},
      {"cat -dog", {"N1"}},
      {"cat cat", {"N1", "N2"}},
      {"-dog", {}},
      {"100%", {"N3"}},
      {"100", {"N3", "N4"}},
      {"a_b", {"N5"}},
      {"back\\slash", {"N7"}},
      {"\\", {"N7"}},
      {"zebra", {"F1"}},
      {"风景", {"F1"}},
      {"金色", {"F1"}},
      {"second", {"F1"}},
      {"titleword", {}},
      {"onlytext", {}},
      {"收藏", {"F2"}},
      {"misty", {"F2"}},
      {"alpha", {"F2"}},
      {"beta", {"N1", "F2"}},
      {"cat\u3000dog", {"N2"}},
      {"cat\u00a0-black", {"N2"}},
      {"hidden", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.query), c.expected) << c.query;

  // With a project, a match on another project's name still counts; the asset must be in it.
  EXPECT_EQ(find("beta", {"P1", false}), (Ids{"F2"}));
  // N1 belongs to P2, so it drops out when project assets are hidden.
  EXPECT_EQ(find("cat", {std::nullopt, true}), (Ids{"N2"}));
  EXPECT_EQ(find("a", {}, 2).size(), 2u);
  // A limit of -1 returns as many rows as one far above the library's size.
  EXPECT_EQ(find("a", {}, -1).size(), find("a", {}, 1000).size());
}

}  // namespace
}  // namespace qv::core::assets
