/*
 * Checks how a JSON filter turns into a SQL condition with bound values, then runs a shared list
 * of catalog cases over a library. The first part needs no database: parse_catalog_filter reads
 * the JSON, build_catalog_where writes the clause, and the test compares the values, the
 * placeholders and the two ends of the text. The suite macro and the CatalogCasesBase alias stand
 * above the include at the end so that the text pulled in there can use them.
 */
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
  // The order is the builder's, not the JSON's: id comes second in the input but is bound last.
  // Values are bound by position, so moving a condition without its value would shift the ones
  // after it. The media and generated conditions bind nothing, which leaves four placeholders for
  // four values.
  EXPECT_EQ(where->values, (Ids{"P", "%a%", "red", "T"}));
  EXPECT_EQ(std::count(where->sql.begin(), where->sql.end(), '?'), 4);

  struct Case {
    json filter;
    std::string error;  // empty: success
    Ids values;
    std::string ends_with;
  };
  // Collections without an id match nothing (AND 0), while tags without an id add no condition. An
  // id under "all" is ignored, and the untagged id is special for tags only; under collections it
  // is bound like any other id. An empty query adds no condition, but an empty color is still
  // bound. In a query the LIKE wildcards and the backslash are escaped, so 50%_off\x becomes
  // %50\%\_off\\x%. Media is checked before kind, so the row with both wrong reports the media
  // message.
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
    // Parsing succeeds even for the rows that expect an error: an unknown kind or media is refused
    // only when the clause is built.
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
  // The array form is read by position, with null standing for an absent optional value: kind is
  // first, id second, media fourth and color seventh.
  ASSERT_TRUE(array);
  EXPECT_EQ(array->id, "T");
  EXPECT_EQ(array->color, "red");
  auto short_array = browser::parse_catalog_filter(json::array({"tags", "T"}));
  ASSERT_FALSE(short_array);
  EXPECT_NE(format_app_error(short_array.error()).find("struct CatalogFilter with 7 elements"),
            std::string::npos)
      << format_app_error(short_array.error());
  // Media is required and must be a string, and generated must be a real boolean, so 1 is not
  // taken as true.
  EXPECT_FALSE(browser::parse_catalog_filter(json{{"kind", "all"}}));
  EXPECT_FALSE(browser::parse_catalog_filter(json{{"kind", "all"}, {"media", 3}}));
  EXPECT_FALSE(
      browser::parse_catalog_filter(json{{"kind", "all"}, {"media", "images"}, {"generated", 1}}));
}

using CatalogCasesBase = CatalogFixture;
#define QV_CATALOG_SUITE CatalogBodiesTest
#include "common/catalog_cases.inc"

}  // namespace
}  // namespace qv::core::catalog_browser::testing
