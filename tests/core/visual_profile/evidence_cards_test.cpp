/*
 * Follows source material from a folder to the evidence kept for a profile. The database tests
 * check which folders may serve as a source and which assets and captions are selected. The others
 * build cards from caption payloads and check their hash, status and source class, then their JSON
 * form, the reading of stored payloads and the privacy check. The caption hash of each card feeds
 * the scope hash, so a changed caption text also changes the hash of the whole selection.
 */
#include "core/visual_profile/evidence_cards.h"

#include <gtest/gtest.h>

#include "common/providers.h"
#include "common/python_oracle.h"
#include "common/test_library.h"
#include "core/visual_profile/seed.h"

namespace qv::core::visual_profile {
namespace {

using test::visual::error_text;

using test::visual::caption;
using test::visual::folder;
using test::visual::picture;

// Each test constructs its own library, so rows added or a table dropped in one test do not reach
// another.
class SourcesTest : public ::testing::Test {
 protected:
  test::TestLibrary lib;
};

TEST_F(SourcesTest, OnlyAPlainFolderIsASource) {
  folder(lib, "plain", "海边");
  folder(lib, "nullkind", "无类型", "");
  folder(lib, "smart", "智能", "smart");
  folder(lib, "coll", "收藏", "collection");
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "海边"},
      {"nullkind", "无类型"},
      {"smart", "只有普通文件夹能提炼视觉设定（收藏夹/智能文件夹不支持）"},
      {"coll", "只有普通文件夹能提炼视觉设定（收藏夹/智能文件夹不支持）"},
      {"missing", "文件夹不存在"},
      {"root", "「全部素材」不能作为视觉设定来源，请选择一个普通文件夹"},
  };
  auto conn = lib.db().lock();
  for (const auto& [id, expected] : cases) {
    auto r = check_source_folder(conn, id);
    // On success the result holds the folder's name, so one expected column can serve both names
    // and refusal messages.
    EXPECT_EQ(r ? *r : error_text(r.error()), expected) << id;
  }
}

TEST_F(SourcesTest, RootIsRefusedBeforeTheDatabaseIsAsked) {
  auto conn = lib.db().lock();
  // With the table gone, no lookup in folders can succeed, so the refusal of "root" has to come
  // from the id alone.
  ASSERT_TRUE(conn.execute_batch("DROP TABLE folders"));
  auto r = check_source_folder(conn, "root");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
}

TEST_F(SourcesTest, SelectionTakesTheLatestCaptionAndOneRowPerAsset) {
  folder(lib, "F", "f");
  folder(lib, "sub", "s");
  lib.exec("UPDATE folders SET parent_id = 'F' WHERE id = 'sub'");
  // B is inserted before A on purpose: the selection is expected in id order, not insertion order.
  picture(lib, "B", "F");
  picture(lib, "A", "F", "codex");
  picture(lib, "C", "sub");
  picture(lib, "D", "");
  caption(lib, "cap-old", "A", R"({"text":"old"})", 100);
  // This caption and the next share the time 200, so time alone cannot pick the latest. The tie
  // must go to cap-same-2, and cap-old at 100 must lose to both.
  caption(lib, "cap-same-1", "A", R"({"text":"first"})", 200);
  caption(lib, "cap-same-2", "A", R"({"text":"second"})", 200);
  auto conn = lib.db().lock();

  // When a folder is given, the id list has no effect: it names only C, yet the result is A and B.
  auto rows = select_source_assets(conn, std::string("F"), {"C"});
  ASSERT_TRUE(rows) << error_text(rows.error());
  ASSERT_EQ(rows->size(), 2u);  // C lives in a sub-folder
  EXPECT_EQ((*rows)[0].id, "A");
  EXPECT_EQ((*rows)[0].caption_id, "cap-same-2");
  EXPECT_EQ((*rows)[0].caption_payload, R"({"text":"second"})");
  EXPECT_EQ((*rows)[0].source, "codex");
  EXPECT_EQ((*rows)[1].id, "B");
  // An asset without a caption is still selected; its caption fields simply stay empty.
  EXPECT_FALSE((*rows)[1].caption_id);

  // Without a folder the list decides. The repeated B gives one row, the unknown id is passed over
  // without an error, and the rows come back sorted by id.
  auto listed = select_source_assets(conn, std::nullopt, {"B", "A", "B", "nobody", "D"});
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& r : *listed) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "D"}));
}

TEST(CaptionPayload, UnreadablePayloadsReadAsNothing) {
  // A payload is refused as a whole for one wrong type, a section without a body, a repeated text
  // or title key, or text after the closing brace. Null is refused for sections and dimensions.
  const char* unreadable[] = {
      "not json",
      R"({"sections":null})",
      R"({"dimensions":null})",
      R"({"sections":{}})",
      R"({"sections":[{"title":"a"}]})",
      R"({"sections":[{"title":"a","body":1}]})",
      R"({"dimensions":{"light":3}})",
      R"({"text":5})",
      R"({"text":"a","text":"b"})",
      R"({"sections":[{"title":"a","title":"b","body":"c"}]})",
      R"({} x)",
      R"([])",
  };
  for (const char* p : unreadable) EXPECT_FALSE(read_caption_payload(p)) << p;

  // These oddities are tolerated: a repeated key inside dimensions takes its last value, unknown
  // keys are ignored even with repeats inside them, and a null text reads as absent.
  const auto kept = read_caption_payload(
      R"({"dimensions":{"light":"a","light":"b"},"other":{"x":1,"x":2},"text":null,)"
      R"("sections":[{"title":"t","body":"b","id":7}]})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dimensions.at("light"), "b");
  EXPECT_FALSE(kept->text);
  ASSERT_EQ(kept->sections.size(), 1u);
}

TEST(EvidenceCard, UnreadablePayloadGivesTheEmptyCard) {
  const auto card = build_evidence_card(test::kProviders, "A", "cap", R"({"sections":null})", "");
  EXPECT_TRUE(card.sections.empty());
  EXPECT_TRUE(card.dimensions.empty());
  EXPECT_FALSE(card.text_fallback);
  EXPECT_EQ(card.parse_status, "raw_fallback");
  // Even the empty card has a hash, taken over the canonical text with empty dimensions (d),
  // sections (s) and text (t). A missing text counts as an empty string, not as null.
  EXPECT_EQ(card.caption_hash, sha256_hex(R"({"d":{},"s":[],"t":""})"));
  EXPECT_EQ(card.source_class, "imported");
}

TEST(EvidenceCard, ParseStatusFallbackAndText) {
  // A blank status counts as missing and is then derived from the content: "ok" with a section
  // present, "raw_fallback" with nothing to show. A status that is not blank is kept as given,
  // even without content.
  const auto blank_status =
      build_evidence_card(test::kProviders, "A", "c",
                          R"({"parse_status":"   ","sections":[{"title":"t","body":"b"}]})", "");
  EXPECT_EQ(blank_status.parse_status, "ok");
  const auto nothing =
      build_evidence_card(test::kProviders, "A", "c", R"({"parse_status":"   "})", "");
  EXPECT_EQ(nothing.parse_status, "raw_fallback");
  const auto own =
      build_evidence_card(test::kProviders, "A", "c", R"({"parse_status":"partial"})", "");
  EXPECT_EQ(own.parse_status, "partial");

  const auto blank_text =
      build_evidence_card(test::kProviders, "A", "c", "{\"text\":\" \\n\\u3000\"}", "");
  EXPECT_FALSE(blank_text.text_fallback);
  // White space alone gives no text fallback, but the hash still covers the text exactly as read:
  // the newline escaped, U+3000 written out raw.
  EXPECT_EQ(blank_text.caption_hash, sha256_hex("{\"d\":{},\"s\":[],\"t\":\" \\n\u3000\"}"));
}

TEST(EvidenceCard, HashCoversOnlySectionsDimensionsAndText) {
  // The object is left without its closing brace so that each card below can append its own last
  // key.
  const std::string base =
      R"({"sections":[{"title":"主体","body":"猫"}],"dimensions":{"mood":"静","light":"暖"},"text":"x")";
  const auto a = build_evidence_card(test::kProviders, "A", "c1",
                                     base + R"(,"parse_status":"structured"})", "");
  const auto b =
      build_evidence_card(test::kProviders, "B", "c2", base + R"(,"instruction":"other"})", "");
  const auto c =
      build_evidence_card(test::kProviders, "A", "c1",
                          R"({"sections":[{"title":"主体","body":"猫"}],)"
                          R"("dimensions":{"mood":"静","light":"暖","palette":"p"},"text":"x"})",
                          "");
  // The two cards differ in asset id, caption id, parse status and instruction, and none of these
  // may reach the hash. The extra palette dimension in c must.
  EXPECT_EQ(a.caption_hash, b.caption_hash);
  EXPECT_NE(a.caption_hash, c.caption_hash);
  if (!test::have_python3()) GTEST_SKIP() << "python3 not available";
  // The dictionary lists mood before light, so the digests agree only if both sides sort the keys.
  // end='' keeps print from adding a newline, which would break the direct comparison.
  const std::string py = test::run_python3(
      "import json,hashlib,sys\n"
      "d={'d':{'mood':'静','light':'暖'},'s':[{'title':'主体','body':'猫'}],'t':'x'}\n"
      "t=json.dumps(d,sort_keys=True,separators=(',',':'),ensure_ascii=False)\n"
      "print(hashlib.sha256(t.encode()).hexdigest(),end='')\n",
      "");
  EXPECT_EQ(a.caption_hash, py);
}

TEST(EvidenceCard, SourceClasses) {
  // Names are compared exactly: "codex" counts as generated, while "Codex" falls to imported, as
  // do an unlisted name and the empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"codex", "generated_confirmed"},
      {"openai", "generated_confirmed"},
      {"jimeng", "generated_confirmed"},
      {"annotation", "generated_confirmed"},
      {"quorvelle-agent", "generated_confirmed"},
      {"quorvelle-cloud", "generated_confirmed"},
      {"quorvelle-cloud-video", "generated_confirmed"},
      {"Codex", "imported"},
      {"extension", "imported"},
      {"", "imported"},
  };
  for (const auto& [source, cls] : cases)
    EXPECT_EQ(source_class_of(test::kProviders, source), cls) << source;
}

TEST(EvidenceCard, WrittenInDeclaredOrderAndReadBack) {
  const auto card = build_evidence_card(
      test::kProviders, "A", "c",
      R"({"sections":[{"title":"t","body":"b"}],"dimensions":{"z":"1","a":"2"},"text":"/x"})",
      "codex");
  const std::string text = write_evidence_card_json(card);
  // The outer fields follow a fixed order, not the sorted one used for hashing: captionId stands
  // before captionHash. Only the dimensions come out sorted, so z and a change places.
  EXPECT_EQ(text,
            R"({"assetId":"A","captionId":"c","captionHash":")" + card.caption_hash +
                R"(","sections":[{"title":"t","body":"b"}],"dimensions":{"a":"2","z":"1"},)"
                R"("textFallback":"/x","parseStatus":"ok","sourceClass":"generated_confirmed"})");
  // The same card is passed twice to show that ids are read back one per card, without removing
  // repeats. The reader takes both a bare array and an object holding it under "cards".
  auto cards = serialize_evidence_cards({card, card});
  ASSERT_TRUE(cards);
  EXPECT_EQ(read_source_asset_ids(*cards), (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(read_source_asset_ids(R"({"cards":)" + *cards + R"(,"requirements":"r"})"),
            (std::vector<std::string>{"A", "A"}));
}

TEST(SourcePayload, UnreadableFormsGiveNoIdsAndNoRequirements) {
  // An empty requirements string is a value of its own and differs from nullopt, which stands for
  // missing or not a string. A card lacking most of its fields makes the ids unreadable, so none
  // are returned.
  const std::tuple<const char*, std::size_t, std::optional<std::string>> cases[] = {
      {"[]", 0, std::nullopt},
      {"{}", 0, std::nullopt},
      {R"({"cards":[{"assetId":"A","captionId":"c"}]})", 0, std::nullopt},
      {R"({"cards":[],"requirements":""})", 0, std::string("")},
      {R"({"cards":[],"requirements":5})", 0, std::nullopt},
      {"garbage", 0, std::nullopt},
  };
  for (const auto& [payload, n, req] : cases) {
    EXPECT_EQ(read_source_asset_ids(payload).size(), n) << payload;
    EXPECT_EQ(read_source_payload(payload).requirements, req) << payload;
  }
}

// One parse of the payload reads the ids the card reader reads, and the requirements text of an
// object payload only when it is a string; a payload naming a key twice is unreadable.
TEST(SourcePayload, OneParseReadsIdsAndRequirements) {
  // Two different cards let the test check the order of the ids as well as their number.
  auto cards = serialize_evidence_cards(
      {build_evidence_card(test::kProviders, "A", "c", R"({"text":"t"})", "codex"),
       build_evidence_card(test::kProviders, "B", "d", R"({"text":"u"})", "codex")});
  ASSERT_TRUE(cards);
  const std::string payloads[] = {*cards,
                                  R"({"cards":)" + *cards + R"(,"requirements":"r"})",
                                  R"({"cards":)" + *cards + R"(,"requirements":7})",
                                  R"({"requirements":"only"})",
                                  R"({"cards":[],"requirements":"r","requirements":"s"})",
                                  "[]",
                                  "garbage"};
  // Entry i belongs to payloads[i]. The fourth payload shows that requirements are read even when
  // there are no cards, and the fifth gives nothing because its key appears twice.
  const std::optional<std::string> requirements[] = {
      std::nullopt, "r", std::nullopt, "only", std::nullopt, std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < std::size(payloads); ++i) {
    const SourcePayload read = read_source_payload(payloads[i]);
    EXPECT_EQ(read.asset_ids, read_source_asset_ids(payloads[i])) << payloads[i];
    EXPECT_EQ(read.requirements, requirements[i]) << payloads[i];
  }
  EXPECT_EQ(read_source_payload(payloads[1]).asset_ids, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(read_source_payload(payloads[1]).requirements, "r");
}

TEST(Privacy, FirstRowWhoseTextAppearsInAnyCardIsNamed) {
  const auto card_a =
      build_evidence_card(test::kProviders, "A", "c", R"({"text":"拍摄于 Beach-01 的照片"})", "");
  SourceAssetRow a{.id = "A", .name = "abc"};
  SourceAssetRow b{.id = "B", .name = "  Beach-01  "};
  // The path of this row also occurs in A's card, so the first check has two matches, B and C. Row
  // order decides that B is the one named.
  SourceAssetRow c{.id = "C", .name = "none", .store_path = "照片"};
  // "abc" is three bytes and never checked; B's trimmed name is found in A's card.
  auto r = check_evidence_privacy({card_a}, {a, b, c});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "证据载荷包含本机敏感信息（asset B），已阻止落库");
  EXPECT_TRUE(check_evidence_privacy({card_a}, {a}));
  // The name "none" does not occur in the card's text, so the match comes from the store path. It
  // has only two characters, which shows that the minimum length is counted in bytes.
  auto by_path = check_evidence_privacy({card_a}, {c});
  ASSERT_FALSE(by_path);  // "照片" is six bytes
  EXPECT_EQ(error_text(by_path.error()), "证据载荷包含本机敏感信息（asset C），已阻止落库");
}

TEST(ScopeHash, IndependentOfCardOrder) {
  const auto a = build_evidence_card(test::kProviders, "A", "c1", R"({"text":"a"})", "");
  const auto b = build_evidence_card(test::kProviders, "B", "c2", R"({"text":"b"})", "");
  // The asset and caption ids equal those of b, so only the caption hash can make the scope hash
  // differ.
  const auto b2 = build_evidence_card(test::kProviders, "B", "c2", R"({"text":"b2"})", "");
  EXPECT_EQ(compute_source_scope_hash("F", {a, b}), compute_source_scope_hash("F", {b, a}));
  EXPECT_NE(compute_source_scope_hash("F", {a, b}), compute_source_scope_hash("F", {a, b2}));
  EXPECT_EQ(compute_source_scope_hash("F", {}), sha256_hex("scope|F|"));
  // Each part is asset id, caption id and caption hash joined by colons, and the parts are joined
  // by bars after the folder id. Passing b before a still gives A's part first, so the parts are
  // sorted before hashing.
  std::vector<std::string> parts = {"A:c1:" + a.caption_hash, "B:c2:" + b.caption_hash};
  EXPECT_EQ(compute_source_scope_hash("F", {b, a}),
            sha256_hex("scope|F|" + parts[0] + "|" + parts[1]));
}

}  // namespace
}  // namespace qv::core::visual_profile
