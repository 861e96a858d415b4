/*
 * Exercises the path from a stored profile to a capsule: loading a confirmed row with its rules
 * and themes, writing the canonical JSON text, and hashing it. The store tests insert a profile
 * and then its rules by direct SQL, and load the result through the same library object. Python's
 * json and hashlib serve as an independent reference for text and digest, and those comparisons
 * are skipped where python3 is missing. The remaining tests need no database and cover the theme
 * reader and the capsule's JSON value form.
 */
#include "core/visual_profile/capsule.h"

#include <gtest/gtest.h>

#include "common/python_oracle.h"
#include "common/test_library.h"
#include "core/visual_profile/profile_store.h"

namespace qv::core::visual_profile {
namespace {

using nlohmann::json;

// Python's canonical text of each input line, then its SHA-256.
constexpr const char* kCanonicalScript =
    "import json,sys,hashlib\n"
    "for line in sys.stdin.read().split('\\n'):\n"
    "  if not line: continue\n"
    "  t=json.dumps(json.loads(line),sort_keys=True,separators=(',',':'),ensure_ascii=False)\n"
    "  print(t)\n"
    "  print(hashlib.sha256(t.encode('utf-8')).hexdigest())\n";

TEST(CanonicalJson, MatchesPythonsSortedCompactText) {
  EXPECT_EQ(canonical_json(json::parse(R"({"k":"a\u0001","b":[1,-2]})")),
            "{\"b\":[1,-2],\"k\":\"a\\u0001\"}");
  // The fixed expectation above has already run by now, so a machine without Python still checks
  // sorting and control character escapes.
  if (!qv::test::have_python3()) GTEST_SKIP() << "python3 not available";
  // The keys mix upper case, lower case, accented letters, an emoji and the empty string, so any
  // sort order other than Python's code point order shows up. The smallest 64-bit integer is built
  // by subtraction because its magnitude does not fit a signed literal.
  const json values[] = {
      json::parse(R"({"b":1,"a":[true,false,null,-7,0],"B":{"z":"\u0000\u001f\b\f\n\r\t","y":"/"},
                      "é":"é","ä":"\u007f","😀":"😀","":"\"\\"})"),
      json::array({json::object(), json::array(), "中文\u3000"}),
      json(std::int64_t{-9223372036854775807LL - 1}),
      json("plain"),
  };
  std::string input;
  // dump() escapes newlines inside strings, so each value takes exactly one input line, which the
  // script relies on when it splits.
  for (const auto& v : values) input += v.dump() + "\n";
  const std::string out = qv::test::run_python3(kCanonicalScript, input);
  std::vector<std::string> lines;
  // print ends each line with a newline, so every search finds one and start finishes exactly at
  // out.size().
  for (std::size_t start = 0; start < out.size();) {
    const auto nl = out.find('\n', start);
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2 * std::size(values));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(canonical_json(values[i]), lines[2 * i]) << values[i].dump();
  }
}

class CapsuleStore : public ::testing::Test {
 protected:
  // The placeholders are numbered, not positional: folder is ?4 and version ?5 although their
  // columns come before status (?2) and themes (?3). The bound arguments must stay in number
  // order.
  void profile(const std::string& id, const std::string& status, const std::string& themes = "[]",
               std::int64_t version = 1, const std::string& folder = "F") {
    auto conn = lib.db().lock();
    auto r = conn.execute(
        "INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version, "
        "status, summary, source_scope_hash, source_count, source_payload, content_themes, "
        "created_at, confirmed_at, extractor) VALUES (?1, NULL, ?4, 'n', ?5, ?2, '温暖的海边', "
        "'scope-hash', 3, '[]', ?3, 100, NULL, 'local_baseline')",
        id, status, themes, folder, version);
    // ASSERT_TRUE returns from this helper only, so after a failed insert the failure is recorded
    // but the calling test carries on.
    ASSERT_TRUE(r) << format_app_error(r.error());
  }
  void rule(const std::string& profile_id, const std::string& id, const std::string& category,
            const std::string& value, const std::string& polarity, double confidence) {
    auto conn = lib.db().lock();
    auto r = conn.execute(
        "INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity, confidence) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        id, profile_id, category, value, polarity, confidence);
    ASSERT_TRUE(r) << format_app_error(r.error());
  }

  qv::test::TestLibrary lib;
};

TEST_F(CapsuleStore, OnlyAConfirmedProfileGivesACapsule) {
  profile("D", "draft");
  // Both rows lie in folder F, so this one takes version 2 to keep the pair of folder and version
  // distinct.
  profile("A", "archived", "[]", 2);
  const std::pair<const char*, const char*> cases[] = {
      {"D", "只有已确认的视觉设定可以用于生成"},
      {"A", "只有已确认的视觉设定可以用于生成"},
      {"nope", "视觉设定不存在"},
  };
  for (auto [id, message] : cases) {
    auto c = load_confirmed_visual_profile_capsule(lib.db(), id);
    ASSERT_FALSE(c) << id;
    EXPECT_EQ(format_app_error(c.error()), message);
  }
}

TEST_F(CapsuleStore, RulesAndThemesAreSplitTrimmedAndHashed) {
  // The second theme is blank once trimmed and is dropped. The others keep their stored order, so
  // three of the four entries remain.
  profile("C", "confirmed",
          R"([{"value":"\u3000海边 ","supportingAssetIds":[],"coverage":1,"confidence":0.5},
              {"value":"  ","supportingAssetIds":[],"coverage":0.2,"confidence":0.5},
              {"value":"\ufeff猫","supportingAssetIds":["x"],"coverage":0.1,"confidence":1},
              {"value":"海边","supportingAssetIds":[],"coverage":1,"confidence":0.5}])");
  // The must rules are expected back as r3, r2, r1, which is neither insertion nor id order: the
  // two at 0.9 precede the one at 0.5, and light comes before mood.
  rule("C", "r1", "palette", " 暖色\u3000", "must", 0.5);
  rule("C", "r2", "mood", "安静", "must", 0.9);
  rule("C", "r3", "light", "逆光", "must", 0.9);
  rule("C", "r4", "layout", "留白", "avoid", 0.3);
  rule("C", "r5", "medium", "胶片", "prefer", 1);

  auto c = load_confirmed_visual_profile_capsule(lib.db(), "C");
  ASSERT_TRUE(c) << format_app_error(c.error());
  auto values = [](const std::vector<VisualRuleValue>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.category + ":" + r.value + ":" + r.polarity);
    return out;
  };
  EXPECT_EQ(values(c->must),
            (std::vector<std::string>{"light:逆光:must", "mood:安静:must", "palette:暖色:must"}));
  EXPECT_EQ(values(c->prefer), (std::vector<std::string>{"medium:胶片:prefer"}));
  EXPECT_EQ(values(c->avoid), (std::vector<std::string>{"layout:留白:avoid"}));
  // U+3000 is white space, U+FEFF is not; repeated themes stay.
  EXPECT_EQ(c->content_themes, (std::vector<std::string>{"海边", "\ufeff猫", "海边"}));
  EXPECT_EQ(c->schema_version, 1);
  EXPECT_EQ(c->profile_id, "C");
  EXPECT_EQ(c->source_scope_hash, "scope-hash");
  EXPECT_EQ(c->summary, "温暖的海边");
  // The capsule passed in already carries its hash, so equality here also shows that the hash
  // field does not feed its own digest.
  EXPECT_EQ(c->hash, capsule_hash(*c));
  EXPECT_EQ(c->hash.size(), 64u);
  EXPECT_EQ(c->hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The stored rule keeps its spaces.
  auto conn = lib.db().lock();
  EXPECT_EQ(
      conn.query_value<std::string>("SELECT value FROM visual_profile_rules WHERE id='r1'").value(),
      " 暖色\u3000");
}

TEST_F(CapsuleStore, TheHashIsPythonsDigestOfTheCanonicalText) {
  if (!qv::test::have_python3()) GTEST_SKIP() << "python3 not available";
  profile("C", "confirmed",
          R"([{"value":"海","supportingAssetIds":[],"coverage":1,"confidence":1}])", 3);
  // The quote and the backslash both need escaping, so a difference in escaping from Python would
  // change the digest.
  rule("C", "r1", "palette", "暖\"色\\", "must", 0.5);
  auto c = load_confirmed_visual_profile_capsule(lib.db(), "C").value();

  json value = write_visual_profile_capsule(c);
  // The digest covers every field but the hash itself, so it must be removed before Python sees
  // the value.
  value.erase("hash");
  const std::string out = qv::test::run_python3(kCanonicalScript, value.dump() + "\n");
  const auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(out.substr(0, nl), canonical_json(value));
  // The digest follows the first newline and is 64 hex digits long; taking just those leaves out
  // print's final newline.
  EXPECT_EQ(out.substr(nl + 1, 64), c.hash);
  // Sorted keys put avoid first and version last, so a prefix and a suffix are enough to show the
  // order at both ends.
  EXPECT_TRUE(canonical_json(value).starts_with(R"({"avoid":[],"contentThemes":["海"],"must":)"));
  EXPECT_TRUE(canonical_json(value).ends_with(R"("summary":"温暖的海边","version":3})"));
}

TEST_F(CapsuleStore, SameProfileSameCapsuleOtherProfileOtherHash) {
  profile("C1", "confirmed");
  profile("C2", "confirmed", "[]", 1, "G");
  auto a = load_confirmed_visual_profile_capsule(lib.db(), "C1").value();
  auto b = load_confirmed_visual_profile_capsule(lib.db(), "C1").value();
  auto other = load_confirmed_visual_profile_capsule(lib.db(), "C2").value();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.must.empty() && a.prefer.empty() && a.avoid.empty());
  // The two profiles share summary, scope hash, version and empty lists. The folder is not part of
  // the value form, so the profile id alone makes the digests differ.
  EXPECT_NE(a.hash, other.hash);
}

TEST_F(CapsuleStore, ThemesThatDoNotReadWholeGiveAnEmptyList) {
  // One bad entry costs the whole list. The cases are an object in place of the array, plain text,
  // a missing coverage, a null coverage, a key given twice, and text after the closing bracket.
  const char* unreadable[] = {
      "{}",
      "not json",
      R"([{"value":"a","supportingAssetIds":[],"confidence":1}])",
      R"([{"value":"a","supportingAssetIds":[],"coverage":null,"confidence":1}])",
      R"([{"value":"a","value":"b","supportingAssetIds":[],"coverage":1,"confidence":1}])",
      R"([] x)",
  };
  for (const char* text : unreadable) EXPECT_TRUE(read_content_themes(text).empty()) << text;
  // An unknown key is ignored, and an entry may also be a plain array whose first item is the
  // value.
  const auto themes = read_content_themes(
      R"([{"value":"a","supportingAssetIds":["x"],"coverage":1,"confidence":0.5,"extra":1},
          ["b",[],0.5,1]])");
  ASSERT_EQ(themes.size(), 2u);
  EXPECT_EQ(themes[1].value, "b");
}

TEST(CapsuleForms, ValueFormComesOutSortedAndReadsBack) {
  VisualProfileCapsule c;
  c.profile_id = "P";
  c.version = 2;
  c.must = {{"palette", "暖色", "must"}};
  c.hash = "h";
  const json value = write_visual_profile_capsule(c);
  // schemaVersion is 1 without being set here, so it comes from the struct's default. The hash is
  // written as given, not computed, which is why "h" survives the round trip.
  EXPECT_EQ(value.dump(),
            R"({"avoid":[],"contentThemes":[],"hash":"h","must":[{"category":"palette",)"
            R"("polarity":"must","value":"暖色"}],"prefer":[],"profileId":"P",)"
            R"("schemaVersion":1,"sourceScopeHash":"","summary":"","version":2})");
  EXPECT_EQ(read_capsule_value(value), c);
}

}  // namespace
}  // namespace qv::core::visual_profile
