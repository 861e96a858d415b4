/*
 * Covers the life of a stored profile: saving a version, loading it, confirming, archiving,
 * listing and editing its rules. StoreTest saves drafts straight through the store and checks the
 * rows; AdminTest builds on it and drives the calls that change a profile's status or rules.
 * Versions are counted per folder, and only a draft can be edited or confirmed. Many tests look at
 * the tables after a refusal, because a failed call must leave them as they were.
 */
#include "core/visual_profile/profile_store.h"

#include <gtest/gtest.h>

#include "common/providers.h"
#include "common/test_library.h"
#include "core/visual_profile/detail_reply.h"
#include "core/visual_profile/evidence_cards.h"
#include "core/visual_profile/profile_admin.h"
#include "core/visual_profile/seed.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_write.h"

namespace qv::core::visual_profile {
namespace {

using test::visual::error_text;

using test::visual::folder;
using test::visual::picture;

// The fresh id is needed for the row only; rules load back with an empty id, so tests compare them
// by category and value.
VisualRule stored_rule(const std::string& category, const std::string& value, double confidence,
                       std::vector<std::string> supporting = {}) {
  return VisualRule{.id = ids::new_ulid(),
                    .category = category,
                    .value = value,
                    .polarity = "prefer",
                    .confidence = confidence,
                    .supporting_asset_ids = std::move(supporting),
                    .opposing_asset_ids = {},
                    .confirmed_by_user = false};
}

// The payload decides which assets a saved version is linked to, so tests choose links by choosing
// these ids.
std::string payload_of(const std::vector<std::string>& asset_ids) {
  std::vector<VisualEvidenceCard> cards;
  for (const auto& id : asset_ids)
    cards.push_back(build_evidence_card(test::kProviders, id, "c-" + id, "{}", ""));
  return *serialize_evidence_cards(cards);
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    folder(lib, "F", "海边");
    picture(lib, "A", "F");
    picture(lib, "B", "F");
  }
  // The lock lasts for this one call and is released on return, before a test goes on to calls
  // that take lib.db() themselves.
  Result<std::string> save(const std::string& folder_id, ProfileDraft draft = {},
                           const std::string& payload = "[]") {
    auto conn = lib.db().lock();
    return save_visual_profile_version(conn, folder_id, "name", draft, payload, 2,
                                       "local_baseline");
  }
  std::int64_t version_of(const std::string& id) {
    return lib.count("SELECT version FROM project_visual_profiles WHERE id = '" + id + "'");
  }
  test::TestLibrary lib;
};

TEST_F(StoreTest, VersionsCountEveryRowOfTheFolderAndFailedSavesUseNoNumber) {
  const auto v1 = save("F");
  ASSERT_TRUE(v1) << error_text(v1.error());
  EXPECT_EQ(version_of(*v1), 1);
  const auto v2 = save("F");
  // An archived version still holds its number, so the next good save below gets 3, not 2.
  ASSERT_TRUE(archive_visual_profile(lib.db(), *v2));
  // A card naming a missing asset fails the link, and with it the whole version.
  const auto broken = save("F", {}, payload_of({"A", "ghost"}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), AppError::Kind::Db);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_visual_profiles"), 2);
  // A exists and could have been linked, but its link is gone too: the profile row and all links
  // are saved or dropped together.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM visual_profile_assets"), 0);
  const auto v3 = save("F");
  EXPECT_EQ(version_of(*v3), 3);
  // Older rows made inside a project count as well.
  lib.add_project("p1");
  lib.exec(
      "INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version, "
      "status, source_scope_hash, source_payload, created_at) VALUES ('old', 'p1', 'F', 'n', 9, "
      "'archived', 'h', '[]', 1)");
  // The next number is the highest in the folder plus one, 9 + 1 = 10, and not the count of rows.
  // G has no versions yet and starts at 1.
  EXPECT_EQ(version_of(*save("F")), 10);
  EXPECT_EQ(version_of(*save("G")), 1);
}

TEST_F(StoreTest, ASavedDraftLoadsWhole) {
  ProfileDraft draft;
  draft.source_scope_hash = "hash";
  draft.summary = "总结";
  // Saved out of order on purpose. They load by falling confidence, then category, then value, so
  // the three at 0.9 come out as light:a, light:z, mood:b, and palette at 0.5 is last.
  draft.rules = {stored_rule("mood", "b", 0.9), stored_rule("light", "z", 0.9),
                 stored_rule("light", "a", 0.9), stored_rule("palette", "p", 0.5, {"A"})};
  draft.content_themes = {{"猫", {"A"}, 0.5, 0.25}};
  draft.conflicts = {{"light: a vs b", {"a", {"A"}}, {"b", {"B"}}}};
  draft.candidate_directions = {{"p|m", "2 张素材支持此方向", {"A"}, {"B"}}};
  // B is named twice. The link table gets one row per asset, two in all, while the loaded id list
  // follows the payload and keeps all three entries in order.
  const auto id = save("F", draft, payload_of({"B", "A", "B"}));
  ASSERT_TRUE(id) << error_text(id.error());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM visual_profile_assets WHERE role = 'source'"), 2);
  EXPECT_EQ(lib.text("SELECT conflicts FROM project_visual_profiles"),
            R"([{"description":"light: a vs b","sideA":{"value":"a","assetIds":["A"]},)"
            R"("sideB":{"value":"b","assetIds":["B"]}}])");

  const auto d = load_visual_profile_locked(lib.db(), *id);
  ASSERT_TRUE(d) << error_text(d.error());
  EXPECT_EQ(d->profile.status, "draft");
  EXPECT_FALSE(d->profile.project_id);
  EXPECT_FALSE(d->profile.confirmed_at);
  EXPECT_EQ(d->profile.rule_count, 4);
  EXPECT_EQ(d->source_asset_ids, (std::vector<std::string>{"B", "A", "B"}));
  // This payload is a bare array with no place for requirements, so they load as absent. An object
  // payload with an empty string loads as an empty string instead.
  EXPECT_FALSE(d->source_requirements);
  std::vector<std::string> order;
  for (const auto& r : d->rules) {
    order.push_back(r.category + ":" + r.value);
    EXPECT_EQ(r.id, "");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"light:a", "light:z", "mood:b", "palette:p"}));
  EXPECT_EQ(d->content_themes, draft.content_themes);
  EXPECT_EQ(d->conflicts, draft.conflicts);
  EXPECT_EQ(d->candidate_directions, draft.candidate_directions);

  // The reply: 19 keys in order, rule ids empty.
  const std::string reply = write_visual_profile_detail(*d);
  // The ordered parser keeps keys as written; the default json type would sort them and hide a
  // change in order.
  auto parsed = nlohmann::ordered_json::parse(reply);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "projectId", "folderId", "name", "version", "status", "extractor",
                      "summary", "sourceCount", "ruleCount", "createdAt", "confirmedAt",
                      "sourceScopeHash", "sourceAssetIds", "sourceRequirements", "rules",
                      "contentThemes", "conflicts", "candidateDirections"}));
  EXPECT_EQ(parsed["rules"][0]["id"], "");
  EXPECT_TRUE(parsed["sourceRequirements"].is_null());

  // The rules-alone load is the same profile without its evidence lists.
  VisualProfileDetail expected = *d;
  // Only these three lists are left out. Rules, themes and the scope hash must still match the
  // full load.
  expected.source_asset_ids.clear();
  expected.conflicts.clear();
  expected.candidate_directions.clear();
  // The rules load takes a connection rather than the library, so the lock is taken here, after
  // the last call that uses lib.db().
  auto conn = lib.db().lock();
  const auto rules = load_visual_profile_rules(conn, *id);
  ASSERT_TRUE(rules) << error_text(rules.error());
  EXPECT_EQ(*rules, expected);
}

TEST_F(StoreTest, UnreadableListColumnsLoadEmptyOnTheirOwn) {
  ProfileDraft draft;
  draft.rules = {stored_rule("light", "a", 0.5, {"A"})};
  // The infinite coverage is stored as null, which can't be read back as a number, and that one
  // entry empties the whole theme list.
  draft.content_themes = {{"x", {}, std::numeric_limits<double>::infinity(), 0}};
  draft.conflicts = {{"d", {"a", {}}, {"b", {}}}};
  const auto id = *save("F", draft, R"({"cards":[],"requirements":""})");
  EXPECT_EQ(lib.text("SELECT content_themes FROM project_visual_profiles"),
            R"([{"value":"x","supportingAssetIds":[],"coverage":null,"confidence":0.0}])");
  // Two kinds of damage: "nope" isn't JSON at all, while "{}" is valid JSON but not a list. Each
  // empties its own column; the rule's supporting ids and the conflicts still load.
  lib.exec("UPDATE visual_profile_rules SET opposing_asset_ids = 'nope'");
  lib.exec("UPDATE project_visual_profiles SET candidate_directions = '{}'");
  const auto d = load_visual_profile_locked(lib.db(), id);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->content_themes.empty());
  EXPECT_TRUE(d->candidate_directions.empty());
  EXPECT_EQ(d->conflicts.size(), 1u);
  EXPECT_EQ(d->rules[0].supporting_asset_ids, std::vector<std::string>{"A"});
  EXPECT_TRUE(d->rules[0].opposing_asset_ids.empty());
  EXPECT_EQ(d->source_requirements, std::string(""));

  auto missing = load_visual_profile_locked(lib.db(), "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "视觉设定不存在");
}

TEST(ParseVisualCategory, ChecksInOrder) {
  std::string han200;
  for (int i = 0; i < 200; ++i) han200 += "猫";
  const std::tuple<const char*, std::string, const char*, const char*> cases[] = {
      {"light", "暖光", "prefer", ""},
      {"Light", "暖光", "prefer", "未知视觉类别：Light"},
      {"Light", "暖光", "Must", "未知视觉类别：Light"},
      {"light", "暖光", "Must", "未知规则强度：Must"},
      {"light", "  \u3000 ", "must", "规则内容需在 1–200 字之间"},
      {"light", han200 + "猫", "must", "规则内容需在 1–200 字之间"},
      {"light", "  " + han200 + "\u3000", "avoid", ""},
  };
  for (const auto& [category, value, polarity, expected] : cases) {
    auto r = parse_visual_category(category, value, polarity);
    EXPECT_EQ(r ? "" : error_text(r.error()), std::string(expected)) << category << polarity;
  }
}

class AdminTest : public StoreTest {
 protected:
  // Saving must succeed here, since the result is unwrapped without a check.
  std::string draft_with(const std::vector<VisualRule>& rules, const std::string& folder_id = "F") {
    ProfileDraft d;
    d.rules = rules;
    return *save(folder_id, d);
  }
};

TEST_F(AdminTest, ConfirmAndArchiveFollowTheLifecycle) {
  const auto first = draft_with({stored_rule("light", "a", 0.5)});
  const auto second = draft_with({stored_rule("light", "a", 0.5)});
  auto confirmed = visual_profile_confirm_blocking(lib.db(), first);
  ASSERT_TRUE(confirmed) << error_text(confirmed.error());
  EXPECT_EQ(confirmed->profile.status, "confirmed");
  EXPECT_TRUE(confirmed->profile.confirmed_at);
  ASSERT_TRUE(visual_profile_confirm_blocking(lib.db(), second));

  // Confirming twice is refused rather than ignored, and a missing profile has its own message.
  const std::pair<std::string, const char*> refusals[] = {
      {first, "该视觉设定已确认或已归档"},
      {"nobody", "视觉设定不存在"},
  };
  for (const auto& [id, text] : refusals) {
    auto r = visual_profile_confirm_blocking(lib.db(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), text);
  }
  // Confirming the second left the first confirmed.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_visual_profiles WHERE status = 'confirmed'"),
            2);

  ASSERT_TRUE(archive_visual_profile(lib.db(), first));
  // Archiving again succeeds, unlike confirming again, so callers may repeat it. An unknown id
  // still fails.
  ASSERT_TRUE(archive_visual_profile(lib.db(), first));
  auto gone = archive_visual_profile(lib.db(), "nobody");
  ASSERT_FALSE(gone);
  EXPECT_EQ(error_text(gone.error()), "视觉规范不存在");
  auto archived_confirm = visual_profile_confirm_blocking(lib.db(), first);
  EXPECT_EQ(error_text(archived_confirm.error()), "该视觉设定已确认或已归档");
  auto loaded = load_visual_profile_locked(lib.db(), first);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->profile.status, "archived");
  // Archiving changes the status but keeps the time of confirmation.
  EXPECT_TRUE(loaded->profile.confirmed_at);
}

TEST_F(AdminTest, ReviewPrefixBlocksConfirmationWhateverTheStatus) {
  const auto blocked = draft_with({stored_rule("light", "待核对的原图标注：暖", 0.5)});
  // The marker must be the very start of the value. With one space in front it no longer blocks,
  // and this profile confirms below.
  const auto spaced = draft_with({stored_rule("light", " 待核对的原图标注：暖", 0.5)});
  auto r = visual_profile_confirm_blocking(lib.db(), blocked);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "品牌标注存在冲突，请核对并微调后保存");
  EXPECT_EQ(lib.text("SELECT status FROM project_visual_profiles WHERE id = '" + blocked + "'"),
            "draft");
  EXPECT_TRUE(visual_profile_confirm_blocking(lib.db(), spaced));
  // The status is forced by SQL to show the order of checks: the marker is looked for first,
  // otherwise this would report an already confirmed profile.
  lib.exec("UPDATE project_visual_profiles SET status = 'confirmed' WHERE id = '" + blocked + "'");
  EXPECT_EQ(error_text(visual_profile_confirm_blocking(lib.db(), blocked).error()),
            "品牌标注存在冲突，请核对并微调后保存");
}

TEST_F(AdminTest, ListShowsLiveProfilesNewestFirstPerFolder) {
  const auto f1 = draft_with({});
  const auto f2 = draft_with({stored_rule("light", "a", 0.5), stored_rule("mood", "b", 0.5)});
  const auto g1 = draft_with({}, "G");
  const auto h1 = draft_with({}, "H");
  ASSERT_TRUE(archive_visual_profile(lib.db(), h1));
  auto all = visual_profile_list_blocking(lib.db(), std::nullopt);
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& s : *all) ids.push_back(s.id);
  // Folders are grouped, newest version first within each. g1 was saved after both F drafts and
  // still comes last, so the order isn't by time alone. The archived h1 is missing.
  EXPECT_EQ(ids, (std::vector<std::string>{f2, f1, g1}));
  EXPECT_EQ((*all)[0].rule_count, 2);
  EXPECT_TRUE(visual_profile_list_blocking(lib.db(), std::string("H"))->empty());
  const auto text =
      json::write_json_text(*visual_profile_list_blocking(lib.db(), std::string("G")));
  auto parsed = nlohmann::ordered_json::parse(*text);
  // A list entry has the first 12 of the detail reply's 19 keys; the hash, the requirements and
  // the lists are left to the detail.
  EXPECT_EQ(parsed[0].size(), 12u);
  EXPECT_TRUE(parsed[0]["projectId"].is_null());
}

TEST_F(AdminTest, DraftEditingChecksEverythingBeforeChangingAnything) {
  const auto id = draft_with({stored_rule("light", "old", 0.5)});
  RuleEdit ok{.category = "mood", .value = "  a  ", .polarity = "must"};
  RuleEdit bad = ok;
  bad.category = "Light";
  const std::vector<RuleEdit> too_many(65, ok);
  // The bad edit comes after two good ones, so finding the old rule afterwards shows that every
  // edit is checked before the first is written. 65 edits are one over the limit.
  const std::pair<std::vector<RuleEdit>, const char*> refusals[] = {
      {{ok, ok, bad}, "未知视觉类别：Light"},
      {too_many, "规则数量超出上限（64）"},
  };
  for (const auto& [edits, text] : refusals) {
    auto r = replace_draft_rules(lib.db(), id, edits);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), text);
    EXPECT_EQ(lib.text("SELECT value FROM visual_profile_rules"), "old");
  }
  EXPECT_EQ(error_text(replace_draft_rules(lib.db(), "nobody", {}).error()), "视觉设定不存在");

  RuleEdit high = ok;
  high.value = "z";
  // A confidence above 1 is stored as given, without being clamped.
  high.confidence = 3.5;
  high.confirmed_by_user = true;
  const std::vector<RuleEdit> edits64(64, ok);
  // Exactly 64 edits are accepted. The next call sends two and the count becomes 2, so edits
  // replace the earlier rules instead of adding to them.
  ASSERT_TRUE(replace_draft_rules(lib.db(), id, edits64));
  auto edited = replace_draft_rules(lib.db(), id, {ok, high});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->profile.rule_count, 2);
  EXPECT_EQ(edited->rules[0].value, "z");  // by confidence, not as sent
  EXPECT_EQ(edited->rules[0].confidence, 3.5);
  // The value keeps its outer spaces: trimming serves the length check and doesn't change what is
  // stored.
  EXPECT_EQ(edited->rules[1].value, "  a  ");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM visual_profile_rules WHERE confirmed_by_user = 1"), 1);
  // An empty list is a valid edit that removes all rules, and the emptied draft can still be
  // confirmed.
  auto emptied = replace_draft_rules(lib.db(), id, {});
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->profile.rule_count, 0);

  // A confirmed profile keeps its rules, and says so before counting them.
  ASSERT_TRUE(visual_profile_confirm_blocking(lib.db(), id));
  // The list is too long as well, so this message shows that the status is checked first.
  EXPECT_EQ(error_text(replace_draft_rules(lib.db(), id, too_many).error()),
            "只有草稿可以编辑规则");
}

}  // namespace
}  // namespace qv::core::visual_profile
