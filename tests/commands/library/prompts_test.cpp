/*
 * Drives the prompt, prompt link, pack and preset commands by name and compares their replies, the
 * rows they leave in the database and the events they send. Each test starts from assets A and B,
 * creates prompts, and passes the returned ids on to the link, update and delete commands. Links
 * tie a prompt to an asset under a role; the pack test then shows which linked bodies and file
 * paths reach the assembled result. Steps within a test build on each other, so the final counts
 * depend on all that ran before.
 */
#include <gtest/gtest.h>

#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

class PromptsTest : public LibraryCommandsTest {
 protected:
  // A link to an unknown asset is rejected, so both assets have to exist before a test links
  // anything.
  PromptsTest() {
    add_asset({.id = "A", .store_path = "/s/a.png"});
    add_asset({.id = "B", .store_path = "/s/b.png"});
  }
  std::string create(const json& args) { return ok("create_prompt", args); }
  void link(const std::string& asset, const std::string& prompt, const std::string& role) {
    ok("link_prompt", {{"assetId", asset}, {"promptId", prompt}, {"role", role}});
  }
  // Keeps the reply's order, so comparing against an Ids list checks link order as well as
  // membership.
  Ids linked(const std::string& asset) {
    return ids(ok("list_prompts_by_asset", {{"assetId", asset}}));
  }
};

TEST_F(PromptsTest, CreateLinkAndListInLinkOrder) {
  const std::string p1 = create({{"body", "one"}});
  const std::string p2 = create({{"title", "T"}, {"body", ""}, {"kind", "desc"}});
  const std::string p3 = create({{"body", "three"}, {"title", nullptr}});
  EXPECT_EQ(p1.size(), 26u);
  link("A", p1, "ref");
  link("A", p2, "");
  link("A", p3, "odd role");
  EXPECT_EQ(linked("A"), (Ids{p1, p2, p3}));

  auto list = ok("list_prompts_by_asset", {{"assetId", "A"}});
  EXPECT_TRUE(list[0]["title"].is_null());
  EXPECT_TRUE(list[0]["kind"].is_null());  // not the column default
  EXPECT_TRUE(list[0]["source_model"].is_null());
  EXPECT_TRUE(list[0]["created_at"].is_number_integer());
  EXPECT_EQ(list[1]["body"], "");
  EXPECT_EQ(list[1]["role"], "");
  EXPECT_EQ(list[2]["role"], "odd role");
  // Parsed JSON would hide the order of members, so the raw text is compared too. The prefix stops
  // at created_at because the test doesn't fix that value.
  auto raw = call("list_prompts_by_asset", {{"assetId", "A"}});
  EXPECT_TRUE(raw.text.starts_with(
      R"([{"id":")" + p1 +
      R"(","title":null,"body":"one","kind":null,"source_model":null,"created_at":)"))
      << raw.text;

  // Re-linking replaces the role and moves the link to the end.
  link("A", p1, "main");
  EXPECT_EQ(linked("A"), (Ids{p2, p3, p1}));
  EXPECT_EQ(ok("list_prompts_by_asset", {{"assetId", "A"}})[2]["role"], "main");
  ok("unlink_prompt", {{"assetId", "A"}, {"promptId", p3}});
  // Removing a link that is already gone still succeeds.
  ok("unlink_prompt", {{"assetId", "A"}, {"promptId", p3}});
  link("A", p3, "ref");
  // The links stood at p2, p1 after the removal, so the new link for p3 goes last.
  EXPECT_EQ(linked("A"), (Ids{p2, p1, p3}));
  EXPECT_EQ(linked("nobody"), Ids{});

  EXPECT_TRUE(rejected("link_prompt", {{"assetId", "X"}, {"promptId", p1}, {"role", "ref"}})
                  .starts_with("db: "));
  EXPECT_TRUE(rejected("link_prompt", {{"assetId", "A"}, {"promptId", "X"}, {"role", "ref"}})
                  .starts_with("db: "));
  EXPECT_FALSE(call("create_prompt", {{"title", "t"}}).ok);
  EXPECT_FALSE(call("create_prompt", {{"body", 3}}).ok);
  // Still the three prompts from the top: a missing or non-string body leaves no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompts"), 3);
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(PromptsTest, UpdateAndDeleteKeepTheRulesOfLinks) {
  const std::string p = create({{"title", "old"}, {"body", "b"}, {"kind", "manual"}});
  link("A", p, "main");
  link("B", p, "ref");
  // Puts the stamp far in the past, so the check for a later value can't fail because create and
  // update fell on the same clock tick.
  exec("UPDATE prompts SET updated_at = 1");
  ok("update_prompt", {{"id", p}, {"body", "new body"}});
  auto row = ok("list_prompts_by_asset", {{"assetId", "A"}})[0];
  EXPECT_TRUE(row["title"].is_null());  // an absent title clears it
  EXPECT_EQ(row["body"], "new body");
  // Unlike the title, kind is kept when the update doesn't mention it.
  EXPECT_EQ(row["kind"], "manual");
  EXPECT_GT(row["updated_at"].get<std::int64_t>(), 1);
  EXPECT_TRUE(ok("update_prompt", {{"id", "nope"}, {"body", "x"}}).is_null());

  // Deleting an asset keeps the prompt; deleting the prompt drops every link.
  exec("DELETE FROM assets WHERE id='B'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompts"), 1);
  ok("delete_prompt", {{"id", p}});
  ok("delete_prompt", {{"id", p}});
  EXPECT_EQ(linked("A"), Ids{});
}

TEST_F(PromptsTest, PackJoinsDistinctMainBodiesAndListsReferences) {
  add_asset({.id = "N"});
  // N stays a known asset but has no file to reference.
  exec("UPDATE assets SET store_path = NULL WHERE id = 'N'");
  const std::string a = create({{"body", "A body"}});
  const std::string b = create({{"body", "B body"}});
  const std::string same = create({{"body", "A body"}});
  const std::string empty = create({{"body", ""}});
  const std::string desc = create({{"body", "description"}});
  link("A", a, "main");
  link("B", same, "main");
  link("B", desc, "desc");
  link("N", b, "ref");

  // A gives "A body"; B's main prompt is another row with the same text, so it adds nothing. The
  // desc and ref prompts are left out of the text. X and N give no path, while the repeated A
  // gives its path twice, and asset_ids echoes the request unchanged.
  auto pack = ok("assemble_pack", {{"assetIds", {"A", "B", "X", "N", "A"}}});
  EXPECT_EQ(pack, json::parse(R"({"prompt":"A body","references":["/s/a.png","/s/b.png",
      "/s/a.png"],"asset_ids":["A","B","X","N","A"]})"));
  auto raw = call("assemble_pack", {{"assetIds", json::array()}});
  EXPECT_EQ(
      raw.text,
      R"({"prompt":"（暂无主提示词 —— 在提示词编辑器中给所选图片绑定 role=main 的提示词）","references":[],"asset_ids":[]})");

  // An empty body is a body like any other.
  link("N", empty, "main");
  EXPECT_EQ(ok("assemble_pack", {{"assetIds", {"N", "B"}}})["prompt"], "\n\n---\n\nA body");
  // Bodies follow the order of the requested assets, so swapping N and B moves the separator to
  // the end.
  EXPECT_EQ(ok("assemble_pack", {{"assetIds", {"B", "N"}}})["prompt"], "A body\n\n---\n\n");
  EXPECT_FALSE(call("assemble_pack", {{"assetIds", nullptr}}).ok);
}

TEST_F(PromptsTest, PresetsAreKeptByNameAndAnnounced) {
  EXPECT_EQ(ok("list_presets"), json::array());
  const std::string b = ok("create_preset", {{"name", "b"}, {"body", "lower b"}});
  const std::string B = ok("create_preset", {{"name", "B"}, {"body", "upper"}});
  const std::string a = ok("create_preset", {{"name", "a"}, {"body", ""}});
  ok("create_preset", {{"name", "a"}, {"body", "twin"}});
  EXPECT_EQ(a.size(), 26u);
  Ids names;
  for (const auto& p : ok("list_presets")) names.push_back(p["name"]);
  // Upper case sorts before lower case, and two presets may share the name "a".
  EXPECT_EQ(names, (Ids{"B", "a", "a", "b"}));
  auto raw = call("list_presets");
  EXPECT_TRUE(
      raw.text.starts_with(R"([{"id":")" + B + R"(","name":"B","body":"upper","created_at":)"))
      << raw.text;

  ok("update_preset", {{"id", b}, {"name", "c"}, {"body", "changed"}});
  ok("update_preset", {{"id", "nope"}, {"name", "x"}, {"body", "x"}});
  ok("delete_preset", {{"id", a}});
  ok("delete_preset", {{"id", "nope"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM presets WHERE name='c' AND body='changed'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM presets"), 3);
  EXPECT_FALSE(call("create_preset", {{"name", "x"}}).ok);
  // Four creates, two updates and two deletes make eight events with a null payload. The calls
  // with the unknown id "nope" count as well; the create without a body doesn't.
  EXPECT_EQ(events("presets://changed"), std::vector<json>(8, nullptr));
}

}  // namespace
}  // namespace qv::commands::testing
