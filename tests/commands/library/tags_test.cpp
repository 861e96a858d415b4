/*
 * Runs the tag commands through the library fixture and then reads the database, the replies and
 * the announced events to see what each call left behind. Tests seed rows with raw SQL where a
 * state such as a tag's origin has to exist beforehand, call `set_asset_tags` or `list_tags`, and
 * compare. A call's effects are checked together: tag links, label jobs, remembered rejections and
 * a revision counter. Refused calls are held to the same measure, since none of them may move the
 * counter or announce a change.
 */
#include <gtest/gtest.h>

#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

// Each test starts with a visible asset A and a hidden asset H. H matters only to the counting
// test, where its tags must not be counted.
class TagsTest : public LibraryCommandsTest {
 protected:
  TagsTest() {
    add_asset({.id = "A"});
    add_asset({.id = "H", .hidden = true});
  }
  json asset_tags(const std::string& id) { return ok("list_asset_tags", {{"assetId", id}}); }
  std::int64_t revision() {
    return count("SELECT revision FROM local_classification_state WHERE id=1");
  }
};

TEST_F(TagsTest, SetTagsCleansNamesAndFindsTagsRegardlessOfCase) {
  const auto before = revision();
  // Leading `#` signs and outer spaces are stripped, so the first name becomes "Sky". "#sky" then
  // equals it apart from case and is dropped, and the first spelling stays. Three names give two
  // tags.
  ok("set_asset_tags",
     {{"assetId", "A"}, {"names", {"  ## Sky ", "#sky", "Sea"}}, {"source", "manual"}});
  EXPECT_EQ(events("library://assets-changed"), std::vector<json>{nullptr});
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name='Sky' AND source='manual'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name='sky'"), 0);
  EXPECT_EQ(asset_tags("A"), json::parse(R"([{"name":"Sea","source":"manual","origin":"manual"},
                                             {"name":"Sky","source":"manual","origin":"manual"}])"));
  // One job for each tag newly given, Sky and Sea.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_label_jobs"), 2);
  // The revision rises once for the whole call, not once per tag.
  EXPECT_EQ(revision(), before + 1);

  // An empty list takes this source's tags off and remembers the rejections.
  exec(
      "INSERT INTO tags (id, name, source) VALUES ('AUTO', 'auto tag', 'auto');"
      "INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('A', 'AUTO', 'local');");
  // The auto tag added above has another source, so clearing "manual" must leave it in place.
  ok("set_asset_tags", {{"assetId", "A"}, {"names", json::array()}, {"source", "manual"}});
  EXPECT_EQ(asset_tags("A"),
            json::parse(R"([{"name":"auto tag","source":"auto","origin":"local"}])"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_tag_rejections WHERE asset_id='A'"), 2);
  // Taking a tag off removes its link to the asset, not the tag itself: Sky, Sea and the auto tag
  // remain, beside the preset rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 3 + count("SELECT COUNT(*) FROM tags WHERE "
                                                          "id LIKE 'preset_%'"));

  // Given again, a tag loses its rejection.
  ok("set_asset_tags", {{"assetId", "A"}, {"names", {"sea"}}, {"source", "manual"}});
  // "sea" finds the existing Sea in spite of its case, so of two rejections only Sky's is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_tag_rejections WHERE asset_id='A'"), 1);
}

TEST_F(TagsTest, OriginsAreKeptForTagsAlreadyGivenUnderTheSameSource) {
  exec(
      "INSERT INTO tags (id, name, source) VALUES ('L', 'local', 'auto'), ('M', 'mine', "
      "'manual');"
      "INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('A', 'L', 'local'), ('A', 'M', "
      "'legacy');");
  // "LOCAL" finds L, an auto tag named under "auto", so its link keeps the origin 'local'.
  ok("set_asset_tags", {{"assetId", "A"}, {"names", {"LOCAL", "mine"}}, {"source", "auto"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tags WHERE tag_id='L' AND origin='local'"), 1);
  // "mine" is a manual tag: named under "auto" it gets the user's origin.
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tags WHERE tag_id='M' AND origin='manual'"), 1);
  // Only the link whose origin changed asks for a job; L was left as it stood.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_label_jobs WHERE tag_id='M'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_label_jobs WHERE tag_id='L'"), 0);
}

TEST_F(TagsTest, ProtectedReplicationTagIsNeverTakenOff) {
  exec(
      "INSERT INTO tags (id, name, source) VALUES ('AI', '#ai生成', 'manual');"
      "INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('A', 'AI', 'manual');"
      "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('R', 'A', "
      "'replication_source', '{}');");
  // The asset's `replication_source` analysis is what shields this tag. An empty list under its
  // own source would otherwise take it off.
  ok("set_asset_tags", {{"assetId", "A"}, {"names", json::array()}, {"source", "manual"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tags WHERE asset_id='A' AND tag_id='AI'"), 1);
}

TEST_F(TagsTest, InvalidInputChangesNothing) {
  const auto before = revision();
  const std::string forty_one(41, 'x');
  // One bad name refuses the whole list, even beside a good one. " # " is refused because nothing
  // is left after cleaning, and U+0090 because it is a control character.
  struct Case {
    json names;
    std::string source;
    std::string error;
  } cases[] = {
      {{"ok"}, "replication", "无效标签来源"},
      {{"ok", forty_one}, "manual", "标签需为 1–40 个字符，不能包含换行"},
      {{" # "}, "manual", "标签需为 1–40 个字符，不能包含换行"},
      {{"two\nlines"}, "manual", "标签需为 1–40 个字符，不能包含换行"},
      {{"c1\u0090c1"}, "manual", "标签需为 1–40 个字符，不能包含换行"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        rejected("set_asset_tags", {{"assetId", "A"}, {"names", c.names}, {"source", c.source}}),
        c.error)
        << c.names.dump();
  }
  // Forty Chinese characters are fine.
  std::string forty;
  // Each of these characters takes three bytes in UTF-8, so 120 bytes pass: the limit counts
  // characters, not bytes.
  for (int i = 0; i < 40; ++i) forty += "字";
  ok("set_asset_tags", {{"assetId", "A"}, {"names", {forty}}, {"source", "manual"}});

  const auto tags_before = count("SELECT COUNT(*) FROM tags");
  // Asset X does not exist, so linking the tag breaks the foreign key.
  EXPECT_EQ(rejected("set_asset_tags", {{"assetId", "X"}, {"names", {"new"}}, {"source", "auto"}}),
            "db: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), tags_before);  // the made tag is undone
  // Only the forty-character call counts here; the refused ones moved neither the revision nor the
  // events.
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(events("library://assets-changed").size(), 1u);
}

TEST_F(TagsTest, ListTagsCountsVisibleAssetsPerSourceAndProject) {
  add_asset({.id = "B"});
  add_project("P", "p");
  add_member("P", "B");
  // The preset tags are cleared so that the lists can be compared whole. Links go before tags
  // because they refer to them.
  exec(
      "DELETE FROM asset_tags; DELETE FROM tags;"
      "INSERT INTO tags (id, name, source) VALUES ('a1', 'beta', 'auto'), ('a2', 'alpha', "
      "'auto'), ('m1', 'hiddenonly', 'manual'), ('m2', 'unused', 'manual');"
      "INSERT INTO asset_tags (asset_id, tag_id) VALUES ('A','a1'), ('B','a1'), ('B','a2'), "
      "('H','m1'), ('H','a2');");
  auto names_counts = [&](const json& args) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& t : ok("list_tags", args)) out.emplace_back(t["name"], t["count"]);
    return out;
  };
  using NC = std::vector<std::pair<std::string, int>>;
  // Without a source only auto tags are listed, highest count first. Alpha is on B and on the
  // hidden H, so it counts 1.
  EXPECT_EQ(names_counts(json::object()), (NC{{"beta", 2}, {"alpha", 1}}));
  EXPECT_EQ(names_counts({{"source", "manual"}}), NC{});
  // Asked for all sources, tags that no visible asset carries are listed too, with a count of 0;
  // equal counts are ordered by name.
  EXPECT_EQ(names_counts({{"source", "all"}}),
            (NC{{"beta", 2}, {"alpha", 1}, {"hiddenonly", 0}, {"unused", 0}}));
  // Only B is in the project, so both counts are 1 and the name decides. Tags without an asset
  // there are left out.
  EXPECT_EQ(names_counts({{"source", "all"}, {"projectId", "P"}}), (NC{{"alpha", 1}, {"beta", 1}}));
  // The raw text is compared because parsing into `json` sorts the keys and would hide their order
  // in the reply.
  auto raw = call("list_tags");
  EXPECT_TRUE(raw.text.starts_with(R"([{"id":"a1","name":"beta","count":2})")) << raw.text;
}

TEST_F(TagsTest, ReclassifyAllAnswersUntilTheClassifierIsThere) {
  EXPECT_FALSE(rejected("reclassify_all").empty());
}

}  // namespace
}  // namespace qv::commands::testing
