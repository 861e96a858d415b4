// The catalog reads are written for speed (membership as lists, one pass for the totals, grouped
// tag counts). Over a random library they must answer exactly what the plain statements answer:
// tag and collection membership tested per asset, one count per statement, a count per tag.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "catalog_fixture.h"
#include "core/catalog_browser/catalog_filter.h"
#include "db/row_read.h"
#include "support/json_write.h"

namespace qv::core::catalog_browser::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

// Holds exactly one placeholder, as the fast form does, so the value list made by
// build_catalog_where still fits after the swap in plain_where.
constexpr std::string_view kPlainTag =
    "EXISTS(SELECT 1 FROM asset_tags t WHERE t.asset_id=a.id AND t.tag_id=?)";
// Walks down from the given collection through child collections, then asks whether the asset
// belongs to one of them. UNION drops folders already reached, so each is visited once. The single
// placeholder is the starting id.
constexpr std::string_view kPlainCollection =
    "EXISTS(WITH RECURSIVE scope(id) AS (SELECT id FROM folders WHERE id=? AND kind='collection' "
    "UNION SELECT f.id FROM folders f JOIN scope s ON f.parent_id=s.id WHERE "
    "f.kind='collection') SELECT 1 FROM asset_collections ac JOIN scope s ON s.id=ac.folder_id "
    "WHERE ac.asset_id=a.id)";

// Holds the two halves of each comparison: fill() makes a repeatable random library, and
// plain_where(), rows() and one() get the expected answers from simple SQL run directly on its
// connection.
class CatalogPlansTest : public CatalogFixture {
 protected:
  // 240 assets over 12 tags and a forest of 30 collections, some hidden, some outside files,
  // videos and names without an extension among them, half of them in project P.
  void fill(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Gives 0 to n-1. The standard fixes the output of mt19937_64, so a seed builds the same
    // library on every platform. Adding, removing or moving a pick changes everything drawn after
    // it.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    add_project("P", "p");
    for (int t = 0; t < 12; ++t) {
      exec(fmt::format("INSERT INTO tags(id,name) VALUES('T{0:02}','tag {0}')", t));
    }
    for (int c = 0; c < 30; ++c) {
      // C00 to C04 are roots. Later ones take a parent with a lower number, so it is already
      // inserted and no cycle can form: C17 hangs under one of C00 to C16.
      const std::string parent = c < 5 ? "NULL" : fmt::format("'C{:02}'", pick(c));
      exec(fmt::format(
          "INSERT INTO folders(id,name,parent_id,kind,created_at) VALUES('C{0:02}','c{0}',{1},"
          "'collection',0)",
          c, parent));
    }
    const char* exts[] = {"png", "JPG", "mp4", "webp", "txt"};
    for (int i = 0; i < 240; ++i) {
      const std::string id = fmt::format("A{:03}", i);
      // One more than the five extensions: 5 stands for no extension and must be tested before
      // exts is indexed.
      const int e = pick(6);
      add_asset({.id = id,
                 .created_at = 1700000000 + pick(50),
                 .name = fmt::format("picture {} {}", pick(4), i),
                 .session = pick(3) == 0 ? std::optional<std::string>("s") : std::nullopt,
                 .hidden = pick(5) == 0,
                 .ext = e == 5 ? std::nullopt : std::optional<std::string>(exts[e])});
      if (pick(6) == 0) {
        exec("INSERT INTO external_assets(asset_id,fingerprint) VALUES('" + id + "','f" + id +
             "')");
      }
      // Up to three picks, where the same tag may come up twice. OR IGNORE lets the repeat pass,
      // so an asset can end with fewer tags than picks. Collections below work the same way with
      // up to two.
      for (int k = pick(4); k > 0; --k) {
        exec(fmt::format("INSERT OR IGNORE INTO asset_tags(asset_id,tag_id) VALUES('{}','T{:02}')",
                         id, pick(12)));
      }
      for (int k = pick(3); k > 0; --k) {
        exec(
            fmt::format("INSERT OR IGNORE INTO asset_collections(asset_id,folder_id,created_at) "
                        "VALUES('{}','C{:02}',0)",
                        id, pick(30)));
      }
      if (pick(2) == 0) add_member("P", id);
      // An asset gets at most one color bucket, and about half get none, so a color filter has
      // assets to leave out in both ways.
      if (pick(2) == 0) {
        exec(fmt::format("INSERT OR IGNORE INTO asset_colors(asset_id,bucket) VALUES('{}','{}')",
                         id, pick(2) ? "red" : "blue"));
      }
    }
  }

  // The view's where clause with membership tested per asset.
  static CatalogWhere plain_where(const CatalogFilter& filter) {
    // Only the SQL text is changed below; the values stay as built. That works because each
    // replacement takes one id in the same last position.
    auto where = build_catalog_where(filter).value();
    auto swap = [&](std::string_view from_prefix, std::string_view to) {
      const auto at = where.sql.find(from_prefix);
      // With no match the clause stays as built, so the prefixes passed below must keep in step
      // with the text build_catalog_where writes.
      if (at == std::string::npos) return;
      // The fast form runs to the end of the clause: membership is always the last condition.
      where.sql.replace(at, where.sql.size() - at, to);
    };
    // The untagged view is left alone, as its NOT EXISTS condition already asks each asset.
    if (filter.kind == "tags" && filter.id && *filter.id != kUntaggedId) {
      swap("a.id IN (SELECT t.asset_id", kPlainTag);
    }
    // Without an id the collections clause ends in AND 0 and has no membership test to swap.
    if (filter.kind == "collections" && filter.id)
      swap("a.id IN (WITH RECURSIVE", kPlainCollection);
    return where;
  }

  std::vector<std::pair<std::string, std::int64_t>> rows(const std::string& sql,
                                                         const std::vector<std::string>& values) {
    auto conn = lib_.db().lock();
    auto st = conn.prepare(sql).value();
    bind_texts(st, values);
    std::vector<std::pair<std::string, std::int64_t>> out;
    while (st.step().value()) {
      // One helper serves both id lists and id-with-count queries; the number is 0 when the
      // statement returns a single column.
      out.emplace_back(st.get_text(0), st.column_count() > 1 ? st.get_i64(1) : 0);
    }
    return out;
  }
  std::int64_t one(const std::string& sql, const std::vector<std::string>& values) {
    auto conn = lib_.db().lock();
    auto st = conn.prepare(sql).value();
    bind_texts(st, values);
    // A COUNT statement returns one row even when nothing matches, so a missing row is a failure
    // and not a zero.
    EXPECT_TRUE(st.step().value());
    return st.get_i64(0);
  }
};

// Runs 21 filters for each of the two media, 42 in all: three general views, four tag ids in two
// forms and five collection ids in two forms. For each one the id page, the total, the untagged
// count and the tag counts are compared with plain SQL.
TEST_F(CatalogPlansTest, FastReadsAnswerWhatThePlainStatementsAnswer) {
  fill(7);
  std::vector<json> filters;
  for (const char* media : {"images", "videos"}) {
    const auto view = [&](json extra) {
      extra["media"] = media;
      return extra;
    };
    filters.push_back(view({{"kind", "all"}}));
    filters.push_back(view({{"kind", "tags"}, {"id", "__catalog_untagged__"}}));
    filters.push_back(view({{"kind", "collections"}}));
    // The id "nope" does not exist, so the fast reads must also agree on an empty result.
    for (const char* id : {"T00", "T05", "T11", "nope"}) {
      filters.push_back(view({{"kind", "tags"}, {"id", id}}));
      // Names look like "picture 1 37", so "e 1" matches only those whose first number is 1, about
      // a quarter of the library, and is combined here with project membership.
      filters.push_back(view({{"kind", "tags"}, {"id", id}, {"projectId", "P"}, {"query", "e 1"}}));
    }
    // C00 and C03 are roots that may have a subtree. C29 is the last one inserted and parents
    // always have lower numbers, so it has no children and tests a scope of one.
    for (const char* id : {"C00", "C03", "C17", "C29", "nope"}) {
      filters.push_back(view({{"kind", "collections"}, {"id", id}}));
      filters.push_back(
          view({{"kind", "collections"}, {"id", id}, {"color", "red"}, {"generated", false}}));
    }
  }
  for (const auto& value : filters) {
    SCOPED_TRACE(value.dump());
    const auto filter = parse_catalog_filter(value).value();
    const auto plain = plain_where(filter);

    // The limit is far above the 240 assets, so a single page is expected to hold the whole
    // answer.
    auto ids = page_catalog_ids(lib_.db(), filter, 0, 2000);
    ASSERT_TRUE(ids) << format_app_error(ids.error());
    Ids want;
    // Only 50 creation times are shared by 240 assets, so ties are certain; without a.id as the
    // second key the expected order would not be defined.
    for (const auto& [id, _] :
         rows("SELECT a.id FROM assets a WHERE " + plain.sql + " ORDER BY a.created_at DESC,a.id",
              plain.values)) {
      want.push_back(id);
    }
    EXPECT_EQ(*ids, want);

    auto overview = count_catalog(lib_.db(), filter, std::string("P"));
    ASSERT_TRUE(overview) << format_app_error(overview.error());
    const std::string from = "SELECT COUNT(*) FROM assets a WHERE " + plain.sql;
    EXPECT_EQ(overview->total, one(from, plain.values));
    // The untagged count is expected for images only and is 0 for videos. The added condition has
    // no placeholder, so the same values still fit.
    EXPECT_EQ(overview->untagged,
              filter.media == "images"
                  ? one(from + " AND NOT EXISTS(SELECT 1 FROM asset_tags t WHERE t.asset_id=a.id)",
                        plain.values)
                  : 0);
    std::map<std::string, std::int64_t> counts;
    for (const auto& [tag, n] :
         rows("SELECT t.tag_id,COUNT(*) FROM assets a JOIN asset_tags t ON t.asset_id=a.id WHERE " +
                  plain.sql + " GROUP BY t.tag_id",
              plain.values)) {
      // GROUP BY gives no row for a tag that has no matching asset, so the check below takes an
      // absent tag as 0.
      counts[tag] = n;
    }
    for (const auto& tag : overview->catalog.tags) {
      EXPECT_EQ(tag.count, counts.contains(tag.id) ? counts[tag.id] : 0) << tag.id;
    }
  }

  // The material catalog's counts, with and without a project, and in the table's order.
  for (const std::optional<std::string> project :
       {std::optional<std::string>("P"), std::optional<std::string>()}) {
    auto catalog = material_catalog::list_catalog_tags(lib_.db(), project);
    ASSERT_TRUE(catalog) << format_app_error(catalog.error());
    const std::string images{kImageCondition};
    const std::string visible{kVisibleCondition};
    // A separate count for each tag, with no ORDER BY: rows come in the order the tags table is
    // read, and the catalog is compared with them index by index.
    const auto library = rows(
        "SELECT t.id,(SELECT COUNT(*) FROM asset_tags at JOIN assets a ON a.id=at.asset_id WHERE "
        "at.tag_id=t.id AND " +
            images + " AND " + visible + ") FROM tags t",
        {});
    // Counts images among the project's members. Unlike the library count, it does not apply
    // kVisibleCondition, so the two numbers follow different rules.
    const auto in_project = rows(
        "SELECT t.id,(SELECT COUNT(*) FROM asset_tags at JOIN assets a ON a.id=at.asset_id "
        "JOIN project_assets pa ON pa.asset_id=a.id WHERE at.tag_id=t.id AND "
        "pa.project_id=?1 AND " +
            images + ") FROM tags t",
        {project.value_or("")});
    // Has to stop the test on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(catalog->tags.size(), library.size());
    for (std::size_t i = 0; i < library.size(); ++i) {
      EXPECT_EQ(catalog->tags[i].id, library[i].first);
      EXPECT_EQ(catalog->tags[i].count, library[i].second) << library[i].first;
      // Without a project the expected project count is 0 and the in_project rows are not used.
      EXPECT_EQ(catalog->tags[i].project_count, project ? in_project[i].second : 0)
          << library[i].first;
    }
  }
}

// The material shelves list a tag's or a collection subtree's members from their own keys; they
// must list what asking each asset about its membership lists.
TEST_F(CatalogPlansTest, MaterialShelvesListWhatPerAssetMembershipLists) {
  // Another seed than the test above, so the shelves are checked over a different library.
  fill(11);
  // Two collections shared by an asset, and a plain folder inside the tree that stops the descent.
  exec("INSERT INTO folders(id,name,parent_id,kind,created_at) VALUES('F','f','C01','folder',0)");
  // CF is a collection below the plain folder F, which is below C01. The descent from C01 stops at
  // F, so A001 must not be listed under C01 on account of CF, while asking for CF itself must list
  // it.
  exec(
      "INSERT INTO folders(id,name,parent_id,kind,created_at) "
      "VALUES('CF','cf','F','collection',0)");
  exec(
      "INSERT OR IGNORE INTO asset_collections(asset_id,folder_id,created_at) "
      "VALUES('A001','CF',0)");
  const std::string images{kImageCondition};
  const std::string videos{kVideoCondition};
  const std::string visible{kVisibleCondition};
  // A null ?2 switches the project condition off. With a project, an asset must be a member and
  // also not hidden from the library. Numbered parameters let one bound value serve both places.
  const std::string project =
      "(?2 IS NULL OR (a.library_hidden=0 AND EXISTS(SELECT 1 FROM project_assets pa WHERE "
      "pa.asset_id=a.id AND pa.project_id=?2)))";
  // Without a tag the shelf holds images and videos; with one it holds only images that carry the
  // tag. A tagged mp4 is therefore listed when ?1 is null but not under its own tag.
  const std::string by_tag =
      "SELECT a.id FROM assets a WHERE (" + images + " OR (?1 IS NULL AND " + videos + ")) AND " +
      visible +
      " AND (?1 IS NULL OR EXISTS(SELECT 1 FROM asset_tags at WHERE at.asset_id=a.id AND "
      "at.tag_id=?1)) AND " +
      project + " ORDER BY a.created_at DESC,a.id";
  // A null ?1 starts from every collection instead of one. EXISTS lists an asset once even if it
  // is in several collections of the scope, and there is no media condition, so other file types
  // are listed too.
  const std::string by_collection =
      "WITH RECURSIVE scope(id) AS (SELECT id FROM folders WHERE kind='collection' AND (?1 IS "
      "NULL OR id=?1) UNION SELECT f.id FROM folders f JOIN scope s ON f.parent_id=s.id WHERE "
      "f.kind='collection') SELECT a.id FROM assets a WHERE " +
      visible +
      " AND EXISTS(SELECT 1 FROM asset_collections ac JOIN scope s ON s.id=ac.folder_id WHERE "
      "ac.asset_id=a.id) AND " +
      project + " ORDER BY a.created_at DESC,a.id";
  struct Case {
    const char* kind;
    std::optional<std::string> id;
  };
  // "F" exists but is a plain folder, so as a starting point it gives an empty scope, just as the
  // unknown "nope" does.
  const Case cases[] = {{"tags", std::nullopt},
                        {"tags", "T00"},
                        {"tags", "T07"},
                        {"tags", "nope"},
                        {"collections", std::nullopt},
                        {"collections", "C00"},
                        {"collections", "C01"},
                        {"collections", "CF"},
                        {"collections", "F"},
                        {"collections", "nope"}};
  for (const auto& c : cases) {
    // Each of the ten cases runs without a project and with P, giving twenty comparisons.
    for (const std::optional<std::string> in_project :
         {std::optional<std::string>(), std::optional<std::string>("P")}) {
      SCOPED_TRACE(fmt::format("{} {} {}", c.kind, c.id.value_or("-"), in_project.value_or("-")));
      Ids want;
      {
        // The inner block ends the statement and the connection before list_catalog_assets is
        // given the same database.
        auto conn = lib_.db().lock();
        // The kind is wrapped in a string_view because comparing two const char pointers would
        // compare addresses, not text.
        auto st = conn.prepare(std::string_view(c.kind) == "tags" ? by_tag : by_collection).value();
        // An empty optional has to arrive as SQL NULL, since the statements test ?1 IS NULL and ?2
        // IS NULL to drop a condition.
        st.bind(1, c.id);
        st.bind(2, in_project);
        while (st.step().value()) want.push_back(st.get_text(0));
      }
      auto listed = material_catalog::list_catalog_assets(lib_.db(), c.kind, c.id, in_project);
      ASSERT_TRUE(listed) << format_app_error(listed.error());
      Ids got;
      for (const auto& a : *listed) got.push_back(a.id);
      // Compares the ids as ordered lists, so a right set in the wrong order fails too.
      EXPECT_EQ(got, want);
      auto text = material_catalog::catalog_assets_text(lib_.db(), c.kind, c.id, in_project);
      ASSERT_TRUE(text) << format_app_error(text.error());
      // Written from the rows, it is the text the records would have been written as.
      EXPECT_EQ(nlohmann::ordered_json::parse(*text), qv::json::write_json(*listed));
    }
  }
}

}  // namespace
}  // namespace qv::core::catalog_browser::testing
