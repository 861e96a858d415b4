/*
 * Checks what the listing, counting, search and library view commands return for small seeded
 * libraries. Replies come newest first, so tests give assets distinct created_at values where
 * order matters and compare the ids of the reply with an expected list. The case tables run
 * against one seeded library per test, so a case must not write. Tests use ok() where the reply
 * value matters, and call() where only a refusal or the raw text does.
 */
#include <gtest/gtest.h>

#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

class ListingTest : public LibraryCommandsTest {};

TEST_F(ListingTest, PagingArgumentsFollowTheQueryLimitAndOffset) {
  // Ids rise with created_at, A0 at 100 up to A4 at 104, so the newest-first order is the reverse
  // of insertion.
  for (int i = 0; i < 5; ++i) add_asset({.id = "A" + std::to_string(i), .created_at = 100 + i});
  // Newest first: A4 .. A0.
  struct Case {
    json args;
    Ids want;
  } cases[] = {
      {json::object(), {"A4", "A3", "A2", "A1", "A0"}},
      {{{"limit", nullptr}, {"offset", nullptr}}, {"A4", "A3", "A2", "A1", "A0"}},
      {{{"limit", 0}}, {}},
      {{{"limit", 2}, {"offset", 1}}, {"A3", "A2"}},
      {{{"limit", -1}, {"offset", 3}}, {"A1", "A0"}},
      {{{"limit", 2}, {"offset", -4}}, {"A4", "A3"}},
  };
  // Null and absent arguments mean the same: no limit, no offset. As in SQLite, a negative limit
  // is no limit and a negative offset is 0: limit -1 with offset 3 skips A4, A3 and A2 and returns
  // the rest, while limit 2 with offset -4 returns A4 and A3.
  for (const auto& c : cases) EXPECT_EQ(ids(ok("list_assets", c.args)), c.want) << c.args.dump();

  // A fraction, a numeric string and 2^63 as a floating-point number, one more than a signed
  // 64-bit integer can hold, are refused rather than rounded or converted.
  for (const json& bad :
       {json{{"limit", 1.5}}, json{{"offset", "2"}}, json{{"limit", 9223372036854775808.0}}}) {
    EXPECT_FALSE(call("list_assets", bad).ok) << bad.dump();
  }
}

TEST_F(ListingTest, VisibilityAndProjectHidingApplyToListingsAndCounts) {
  add_asset({.id = "free", .created_at = 5});
  add_asset({.id = "hidden", .created_at = 4, .hidden = true});
  add_asset({.id = "inP", .created_at = 3});
  add_asset({.id = "inArchived", .created_at = 2});
  add_project("P", "Project");
  add_project("Old", "Archived", /*archived=*/true);
  add_member("P", "inP");
  add_member("P", "hidden");
  add_member("Old", "inArchived");

  // Only the hidden asset drops out. Belonging to a project, open or archived, changes nothing
  // until the setting below is switched on.
  EXPECT_EQ(ids(ok("list_assets")), (Ids{"free", "inP", "inArchived"}));
  EXPECT_EQ(ok("count_assets"), 3);
  EXPECT_EQ(ids(ok("list_assets", {{"projectId", "P"}})), Ids{"inP"});
  // P has two members but one is hidden, so the count is 1 and agrees with the listing.
  EXPECT_EQ(ok("count_assets", {{"projectId", "P"}}), 1);

  set_hide_project_assets(true);
  // Membership of an archived project hides an asset as well, so inArchived goes along with inP.
  EXPECT_EQ(ids(ok("list_assets")), Ids{"free"});
  EXPECT_EQ(ok("count_assets"), 1);
  // The four assets share the default name "picture", so the query itself excludes none of them
  // and the single hit is due to hiding.
  EXPECT_EQ(ids(ok("search_assets", {{"query", "picture"}})), Ids{"free"});
  EXPECT_EQ(ids(ok("list_assets_smart", {{"query", ""}})), Ids{"free"});
  // Naming a project turns the hiding off.
  EXPECT_EQ(ids(ok("list_assets", {{"projectId", "Old"}})), Ids{"inArchived"});
  EXPECT_EQ(ok("count_assets", {{"projectId", "Old"}}), 1);
}

TEST_F(ListingTest, GenerationSessionsCollapseWithinOnePageOnly) {
  add_asset({.id = "s1new", .created_at = 9, .session = "S1"});
  add_asset({.id = "plain1", .created_at = 8});
  add_asset({.id = "s1old", .created_at = 7, .session = "S1"});
  add_asset({.id = "empty1", .created_at = 6, .session = ""});
  add_asset({.id = "empty2", .created_at = 5, .session = ""});
  add_asset({.id = "plain2", .created_at = 4});
  add_asset({.id = "s1oldest", .created_at = 3, .session = "S1"});

  // The newest asset of a session stands for the group. An empty session string is a session of
  // its own, so empty2 folds into empty1, while plain1 and plain2 have no session and both stay.
  EXPECT_EQ(ids(ok("list_assets")), (Ids{"s1new", "plain1", "empty1", "plain2"}));
  // A page can come out short, and the next page starts afresh.
  EXPECT_EQ(ids(ok("list_assets", {{"limit", 3}})), (Ids{"s1new", "plain1"}));
  // The offset counts rows before collapsing. Page one takes s1new, plain1 and s1old and shows
  // two; page two starts at the fourth row, takes empty1, empty2 and plain2, and shows two again.
  EXPECT_EQ(ids(ok("list_assets", {{"limit", 3}, {"offset", 3}})), (Ids{"empty1", "plain2"}));
  // s1oldest is alone on its page, so it appears although its session was already shown by a newer
  // asset.
  EXPECT_EQ(ids(ok("list_assets", {{"offset", 6}})), Ids{"s1oldest"});
  // The count is of rows before collapsing, 7 against the 4 listed above, so a pager must not
  // expect the two to agree.
  EXPECT_EQ(ok("count_assets"), 7);
  // These seeds keep the default source "imported", so the match comes from having a session, even
  // an empty one. Five assets match and collapse to two.
  EXPECT_EQ(ids(ok("list_assets_smart", {{"query", "source:generated"}})),
            (Ids{"s1new", "empty1"}));
}

TEST_F(ListingTest, FolderArgumentSelectsPlainFoldersAndRunsSmartFolders) {
  exec(
      "INSERT INTO folders (id, name, kind) VALUES ('F', 'Folder', 'folder');"
      "INSERT INTO folders (id, name, parent_id, kind) VALUES ('Sub', 'Sub', 'F', 'folder');"
      "INSERT INTO folders (id, name, kind, smart_query) VALUES ('Smart', 's', 'smart', 'ext:jpg');"
      "INSERT INTO folders (id, name, kind) VALUES ('SmartNull', 'n', 'smart');"
      "INSERT INTO folders (id, name, kind) VALUES ('C', 'Coll', 'collection');");
  add_asset({.id = "inF", .created_at = 3, .folder_id = "F"});
  add_asset({.id = "inSub", .created_at = 2, .folder_id = "Sub", .ext = "jpg"});
  add_asset({.id = "loose", .created_at = 1});
  exec("INSERT INTO asset_collections (asset_id, folder_id, created_at) VALUES ('loose','C',1)");

  struct Case {
    json folder;
    Ids want;
  } cases[] = {
      {nullptr, {"inF", "inSub", "loose"}},
      {"F", {"inF"}},  // no descent into sub-folders
      {"", {}},
      {"nope", {}},
      {"Smart", {"inSub"}},
      {"SmartNull", {"inF", "inSub", "loose"}},
      {"C", {}},  // membership is not a place
  };
  for (const auto& c : cases) {
    // An empty string is an id that matches no folder, unlike null, which sets no filter. Smart
    // runs its stored ext:jpg over the library and finds inSub although that asset sits in Sub; a
    // smart folder without a query filters nothing.
    EXPECT_EQ(ids(ok("list_assets", {{"folderId", c.folder}})), c.want) << c.folder.dump();
  }

  EXPECT_EQ(ids(ok("list_assets_by_collection", {{"collectionId", "C"}})), Ids{"loose"});
  // F holds inF through folder_id, but no asset_collections row names it, so as a collection it is
  // empty.
  EXPECT_EQ(ids(ok("list_assets_by_collection", {{"collectionId", "F"}})), Ids{});
  EXPECT_FALSE(call("list_assets_by_collection", json::object()).ok);
}

TEST_F(ListingTest, AssetsByIdsKeepFirstMentionOrderAndIncludeHidden) {
  add_asset({.id = "A"});
  add_asset({.id = "B", .hidden = true});
  // The second B is dropped and the unknown X is skipped without an error, leaving B before A as
  // they were first asked for.
  EXPECT_EQ(ids(ok("get_assets_by_ids", {{"assetIds", {"B", "A", "B", "X"}}})), (Ids{"B", "A"}));
  EXPECT_EQ(ok("get_assets_by_ids", {{"assetIds", json::array()}}), json::array());
  EXPECT_FALSE(call("get_assets_by_ids", {{"assetIds", "A"}}).ok);

  // The asset record travels with its 21 keys in declaration order.
  auto one = ok("get_assets_by_ids", {{"assetIds", {"A"}}});
  // Parsing into nlohmann::json sorts the keys, so their order can be checked only in the raw
  // text. The parsed copy above serves for the key count.
  auto r = call("get_assets_by_ids", {{"assetIds", {"A"}}});
  EXPECT_TRUE(r.text.starts_with(R"([{"id":"A","name":"picture","ext":"png",)")) << r.text;
  EXPECT_TRUE(r.text.ends_with(R"("reference_count":0,"library_hidden":false}])")) << r.text;
  EXPECT_EQ(one[0].size(), 21u);
}

TEST_F(ListingTest, SearchEscapesLikeWildcardsAndHonoursNegatives) {
  // Seeds come in pairs that an unescaped wildcard would confuse: "_" in a_b would also match axb,
  // and "%" in 50% would also match "50 off".
  add_asset({.id = "under", .created_at = 9, .name = "a_b"});
  add_asset({.id = "axb", .created_at = 8, .name = "axb"});
  add_asset({.id = "pct", .created_at = 7, .name = "50% off"});
  add_asset({.id = "fifty", .created_at = 6, .name = "50 off"});
  add_asset({.id = "slash", .created_at = 5, .name = R"(c:\temp)"});
  add_asset({.id = "sun", .created_at = 4, .name = "Sunset beach"});
  add_asset({.id = "sunny", .created_at = 3, .name = "sunset city"});
  add_asset({.id = "dash", .created_at = 2, .name = "-x marks"});

  struct Case {
    std::string query;
    Ids want;
  } cases[] = {
      {"a_b", {"under"}},
      {"50%", {"pct"}},
      {R"(\temp)", {"slash"}},
      {"SUNSET", {"sun", "sunny"}},
      {"sunset -beach", {"sunny"}},
      {"sunset -BEACH -city", {}},
      {"-beach", {}},
      {"   ", {}},
      {"", {}},
      {"sunset\u3000city", {"sunny"}},
      {"--x", {}},            // a negative term of "-x" alone finds nothing
      {"- marks", {"dash"}},  // a lone "-" is a positive term
  };
  for (const auto& c : cases) {
    // Terms are split at blanks, the ideographic space included, and compared without regard to
    // case. For "sunset -beach" the positive term finds sun and sunny, then the negative one drops
    // sun. A query with no positive term returns nothing instead of the whole library.
    EXPECT_EQ(ids(ok("search_assets", {{"query", c.query}})), c.want) << c.query;
  }
  // Here "--x" is the negative of "-x". Neither name containing "off" has that text, so both stay.
  EXPECT_EQ(ids(ok("search_assets", {{"query", "off --x"}})), (Ids{"pct", "fifty"}));
  EXPECT_EQ(ids(ok("search_assets", {{"query", "sunset"}, {"limit", 0}})), Ids{});
  EXPECT_EQ(ids(ok("search_assets", {{"query", "sunset"}, {"limit", -1}})), (Ids{"sun", "sunny"}));
  EXPECT_FALSE(call("search_assets", json::object()).ok);
}

TEST_F(ListingTest, SearchLooksInAllSevenPlaces) {
  exec("INSERT INTO folders (id, name, kind) VALUES ('F', 'folderword', 'folder')");
  add_asset({.id = "byName", .created_at = 9, .name = "nameword"});
  add_asset({.id = "byUrl", .created_at = 8, .source_url = "https://x.test/urlword"});
  add_asset({.id = "byTag", .created_at = 7});
  add_asset({.id = "byPrompt", .created_at = 6});
  add_asset({.id = "byCaption", .created_at = 5});
  add_asset({.id = "byFolder", .created_at = 4, .folder_id = "F"});
  add_asset({.id = "byProject", .created_at = 3});
  add_project("P", "projectword", /*archived=*/true);
  add_member("P", "byProject");
  // The caption is stored as JSON with a title and a body. Only the body is searched, so titleword
  // must find nothing.
  exec(
      "INSERT INTO tags (id, name, source) VALUES ('T', 'tagword', 'manual');"
      "INSERT INTO asset_tags (asset_id, tag_id) VALUES ('byTag', 'T');"
      "INSERT INTO prompts (id, body) VALUES ('PR', 'the promptword body');"
      "INSERT INTO asset_prompts (asset_id, prompt_id) VALUES ('byPrompt', 'PR');"
      "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('AN', 'byCaption', 'caption', "
      "'{\"sections\":[{\"title\":\"titleword\",\"body\":\"captionword\"}]}');");
  for (auto [word, id] : {std::pair{"nameword", "byName"},
                          {"urlword", "byUrl"},
                          {"tagword", "byTag"},
                          {"promptword", "byPrompt"},
                          {"captionword", "byCaption"},
                          {"folderword", "byFolder"},
                          {"projectword", "byProject"},
                          {"titleword", ""}}) {
    Ids want;
    // An empty id in the table means that no hit is expected.
    if (*id) want.push_back(id);
    EXPECT_EQ(ids(ok("search_assets", {{"query", word}})), want) << word;
  }
  // "word" is part of each seeded text, so it finds the seven assets. The three negatives look in
  // tags, source URLs and project names too, and leave four.
  EXPECT_EQ(ids(ok("search_assets", {{"query", "word -tagword -urlword -projectword"}})),
            (Ids{"byName", "byPrompt", "byCaption", "byFolder"}));
}

TEST_F(ListingTest, SmartQueryFormsAreMatchedInOrderAndCaseSensitively) {
  // T2 has an empty name, so that "tag:" with nothing after it has something to find.
  exec("INSERT INTO tags (id, name, source) VALUES ('T1', 'Cat', 'manual'), ('T2', '', 'manual')");
  add_asset({.id = "gen", .created_at = 9, .session = "S", .source = "generated"});
  add_asset({.id = "tagged", .created_at = 8, .source = "web", .ext = "jpg"});
  add_asset({.id = "emptyTag", .created_at = 7, .source = "", .ext = "webp"});
  add_asset({.id = "hidden", .created_at = 6, .hidden = true, .ext = "jpg"});
  exec("INSERT INTO asset_tags (asset_id, tag_id) VALUES ('tagged','T1'), ('emptyTag','T2')");

  const Ids all = {"gen", "tagged", "emptyTag"};
  struct Case {
    std::string query;
    Ids want;
  } cases[] = {
      {"tag:Cat", {"tagged"}},
      {"tag:cat", {}},
      {"tag:", {"emptyTag"}},
      {"source:generated", {"gen"}},
      {"source:!generated", {"tagged", "emptyTag"}},
      {"source:generated ", {}},
      {"source:web", {"tagged"}},
      {"source:", {"emptyTag"}},
      {"ext:jpg", {"tagged"}},
      {"Tag:Cat", all},
      {"anything", all},
      {"", all},
  };
  for (const auto& c : cases) {
    // Forms are matched exactly: the trailing blank in "source:generated " makes it a different
    // source, and "Tag:Cat" is no known form, so it filters nothing. "source:!generated" must be
    // recognised before the general source form, which would look for a source literally called
    // "!generated".
    EXPECT_EQ(ids(ok("list_assets_smart", {{"query", c.query}})), c.want) << c.query;
  }
  EXPECT_EQ(ids(ok("list_assets_smart", {{"query", ""}, {"limit", 1}, {"offset", 1}})),
            Ids{"tagged"});
}

TEST_F(ListingTest, LibraryViewPicksOneSourceAndReportsMembershipsAndTotal) {
  exec(
      "INSERT INTO folders (id, name, kind) VALUES ('F', 'Folder', 'folder');"
      "INSERT INTO folders (id, name, kind) VALUES ('C', 'Coll', 'collection');");
  add_asset({.id = "gen",
             .created_at = 9,
             .name = "sea one",
             .session = "S",
             .folder_id = "F",
             .colors = R"(["#d92424"])"});
  add_asset({.id = "gen2", .created_at = 8, .name = "sea two", .session = "S"});
  add_asset({.id = "plain", .created_at = 7, .name = "sea three", .colors = R"(["#d92424"])"});
  add_asset({.id = "hidden", .created_at = 6, .name = "sea hidden", .hidden = true});
  exec(
      "INSERT INTO asset_colors (asset_id, bucket) VALUES ('gen','red'), ('plain','red');"
      "INSERT INTO asset_collections (asset_id, folder_id, created_at) VALUES ('plain','C',1);");
  add_project("P", "Live");
  add_project("Old", "Gone", /*archived=*/true);
  add_member("P", "gen");
  add_member("P", "hidden");
  add_member("Old", "plain");
  set_hide_project_assets(true);  // the view ignores it

  auto all = ok("list_library_view", {{"filter", json::object()}});
  // gen and gen2 share a session yet both appear: this view does not collapse sessions as
  // list_assets does.
  EXPECT_EQ(ids(all["assets"]), (Ids{"gen", "gen2", "plain"}));
  EXPECT_EQ(all["total"], 3);
  auto members = all["memberships"];
  // Sorted first because the order of the memberships is not part of what is checked. The hidden
  // asset's membership is reported, the one in the archived project is not.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, json::parse(R"([{"assetId":"gen","projectId":"P"},
                                     {"assetId":"hidden","projectId":"P"}])"));
  // Keys come out in this order.
  auto raw = call("list_library_view", {{"filter", json::object()}});
  EXPECT_TRUE(raw.text.starts_with(R"({"assets":[)")) << raw.text;
  EXPECT_TRUE(raw.text.ends_with(R"(,"total":3})")) << raw.text;

  struct Case {
    json filter;
    Ids want;
  } cases[] = {
      {{{"search", "  "}}, {}},
      {{{"search", "sea"}, {"smart", "source:generated"}}, {"gen", "gen2"}},
      {{{"search", "sea"}, {"smart", "source:!generated"}}, {"plain"}},
      {{{"search", "sea"}, {"smart", "tag:x"}, {"folderId", "F"}, {"color", "red"}},
       {"gen", "gen2", "plain"}},
      {{{"search", ""}, {"smart", "source:generated"}}, {"gen", "gen2"}},
      {{{"collectionId", "C"}, {"folderId", "F"}}, {"plain"}},
      {{{"color", "red"}}, {"gen", "plain"}},
      {{{"color", "red"}, {"folderId", "F"}}, {"gen"}},
      {{{"folderId", "F"}}, {"gen"}},
      {json::array({nullptr, nullptr, "F", nullptr, nullptr}), {"gen"}},
  };
  for (const auto& c : cases) {
    // Search comes first: with "sea" given, tag, folder and colour are ignored, and only the two
    // generated forms still narrow it. An empty search falls through to the smart query, but a
    // blank one finds nothing. A collection wins over a folder, whereas colour and folder combine,
    // leaving gen. The filter may also be an array of five values, the third being the folder.
    auto view = ok("list_library_view", {{"filter", c.filter}});
    EXPECT_EQ(ids(view["assets"]), c.want) << c.filter.dump();
    // The total and the memberships describe the library, not the filtered result, so they stay
    // the same from case to case.
    EXPECT_EQ(view["total"], 3) << c.filter.dump();
    EXPECT_EQ(view["memberships"].size(), 2u);
  }
  // A null filter, an array shorter than the five positions and a search that is no string are
  // refused.
  for (const json& bad : {json(nullptr), json::array({nullptr, nullptr}), json{{"search", 3}}}) {
    EXPECT_FALSE(call("list_library_view", {{"filter", bad}}).ok) << bad.dump();
  }
}

}  // namespace
}  // namespace qv::commands::testing
