/*
 * Pins down the JSON form of the preference capsule in both directions. Reading tests start from
 * one valid capsule or fact and change a single thing, so each result has one cause. Writing tests
 * read that capsule, alter it, and compare the text byte for byte before reading it back. Together
 * they fix which fields may be missing, which number ranges hold, and the order of keys.
 */
#include "core/visual_profile/preference_capsule.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/json_read.h"
#include "support/json_write.h"

namespace qv::core::visual_profile {
namespace {

using nlohmann::json;

json fact() {
  // The confidence is a whole number on purpose: it must read as a floating value, and it is
  // written back as 1.0.
  return {{"category", "tone"},
          {"value", "暖"},
          {"confidence", 1},
          {"evidenceCount", 3},
          {"explicit", true}};
}

json capsule() {
  return {{"schemaVersion", 1},
          {"scope", {{"projectId", "P"}}},
          {"preferred", {fact()}},
          {"avoid", json::array()},
          {"workflow", json::array()},
          {"generatedAt", "2026-01-01T00:00:00Z"},
          {"expiresAt", "2026-02-01T00:00:00Z"}};
}

template <class T>
bool reads(const json& v) {
  return qv::json::read_json<T>(v).has_value();
}

TEST(PreferenceCapsuleReading, TableOfFormsThatReadAndThatDoNot) {
  // Both helpers take the base by value, so no case sees the change made by another.
  auto with = [](json base, const char* key, json v) {
    base[key] = std::move(v);
    return base;
  };
  auto without = [](json base, const char* key) {
    base.erase(key);
    return base;
  };
  EXPECT_TRUE(reads<PreferenceCapsule>(capsule()));
  // Unknown keys are ignored, while a missing list is an error even though an empty one is fine.
  EXPECT_TRUE(reads<PreferenceCapsule>(with(capsule(), "extra", {{"x", 1}})));
  EXPECT_TRUE(reads<PreferenceCapsule>(with(capsule(), "workflow", json::array())));
  EXPECT_FALSE(reads<PreferenceCapsule>(without(capsule(), "workflow")));
  EXPECT_FALSE(reads<PreferenceCapsule>(with(capsule(), "scope", nullptr)));
  // The version has to fit in eight unsigned bits, so 255 is the last value that reads.
  EXPECT_FALSE(reads<PreferenceCapsule>(with(capsule(), "schemaVersion", 256)));
  EXPECT_TRUE(reads<PreferenceCapsule>(with(capsule(), "schemaVersion", 255)));
  EXPECT_FALSE(reads<PreferenceCapsule>(with(capsule(), "generatedAt", nullptr)));
  EXPECT_FALSE(reads<PreferenceCapsule>(with(capsule(), "preferred", {fact(), 1})));
  EXPECT_FALSE(reads<PreferenceCapsule>(json("capsule")));

  // A key given twice is refused where the text is read.
  const std::string twice = R"({"schemaVersion":1,"scope":{},"preferred":[],"avoid":[],"avoid":[],)"
                            R"("workflow":[],"generatedAt":"a","expiresAt":"b"})";
  // This has to go through text, because a parsed json object holds one value per key and the
  // repeat would already be gone.
  EXPECT_FALSE(qv::json::read_json_text<PreferenceCapsule>(twice));

  // A missing project and an explicit null read the same. Structs can also be given as arrays,
  // with values in field order.
  EXPECT_EQ(qv::json::read_json<PreferenceScope>(json::object())->project_id, std::nullopt);
  EXPECT_EQ(qv::json::read_json<PreferenceScope>(json{{"projectId", nullptr}})->project_id,
            std::nullopt);
  EXPECT_EQ(qv::json::read_json<PreferenceScope>(json::array({"P"}))->project_id, "P");

  const json facts_ok[] = {fact(), with(fact(), "confidence", 1.5),
                           json::array({"c", "v", 0.5, 0, false})};
  for (const auto& f : facts_ok) EXPECT_TRUE(reads<PreferenceFact>(f)) << f.dump();
  // Counts must be JSON integers from 0 to 4294967295: 3.0 fails for being a float, and 4294967296
  // is 2^32. The array form needs exactly five values.
  const json facts_bad[] = {
      with(fact(), "evidenceCount", 3.0),        with(fact(), "evidenceCount", -1),
      with(fact(), "evidenceCount", 4294967296), with(fact(), "explicit", "true"),
      json::array({"c", "v", 0.5, 0}),           json::array({"c", "v", 0.5, 0, false, 1}),
      with(fact(), "category", nullptr),
  };
  for (const auto& f : facts_bad) EXPECT_FALSE(reads<PreferenceFact>(f)) << f.dump();

  EXPECT_TRUE(reads<WorkflowVisualProfile>(json{{"profileId", "V"}, {"version", 3}, {"x", 1}}));
  EXPECT_FALSE(reads<WorkflowVisualProfile>(json{{"profileId", "V"}}));
  EXPECT_FALSE(reads<WorkflowVisualProfile>(json{{"profileId", "V"}, {"version", 2.5}}));
}

TEST(PreferenceCapsuleWriting, CompactInFieldOrderAndBackAgain) {
  auto read = qv::json::read_json<PreferenceCapsule>(capsule());
  ASSERT_TRUE(read);
  // Clearing the project shows that an absent value is written as null and its key is kept.
  read->scope.project_id = std::nullopt;
  const std::string text = qv::json::write_json_text(*read).value();
  EXPECT_EQ(
      text,
      R"({"schemaVersion":1,"scope":{"projectId":null},"preferred":[{"category":"tone",)"
      R"("value":"暖","confidence":1.0,"evidenceCount":3,"explicit":true}],"avoid":[],)"
      R"("workflow":[],"generatedAt":"2026-01-01T00:00:00Z","expiresAt":"2026-02-01T00:00:00Z"})");
  EXPECT_EQ(qv::json::read_json_text<PreferenceCapsule>(text), *read);

  // JSON has no infinity, so it is written as null, which a required number then refuses. Such a
  // capsule can be written but not read back.
  read->preferred[0].confidence = std::numeric_limits<double>::infinity();
  const std::string inf = qv::json::write_json_text(*read).value();
  EXPECT_NE(inf.find(R"("confidence":null)"), std::string::npos);
  EXPECT_FALSE(qv::json::read_json_text<PreferenceCapsule>(inf));
}

}  // namespace
}  // namespace qv::core::visual_profile
