/*
 * Checks the two helpers that take text out of JSON values: a string gives its content, even when
 * empty, while other kinds give no value or are skipped.
 */
#include <gtest/gtest.h>

#include "support/json_value.h"

namespace qv::json {
namespace {

using nlohmann::json;

TEST(JsonTexts, OnlyStringsGiveTexts) {
  EXPECT_EQ(json_value_as_text(json("")), std::optional<std::string>(""));
  EXPECT_EQ(json_value_as_text(json("猫")), std::optional<std::string>("猫"));
  for (const json& v :
       {json(1), json(true), json(nullptr), json::array(), json::object(), json(1.5)}) {
    EXPECT_EQ(json_value_as_text(v), std::nullopt) << v.dump();
  }
}

TEST(JsonTexts, ArrayTextsKeepOrderRepeatsAndEmptyTexts) {
  EXPECT_EQ(collect_json_array_texts(json::parse(R"(["a",1,null,"b","a",""])")),
            (std::vector<std::string>{"a", "b", "a", ""}));
  EXPECT_TRUE(collect_json_array_texts(json::array()).empty());
  // Only direct elements count: the "x" one level down is not collected.
  EXPECT_TRUE(collect_json_array_texts(json::parse("[1,{},[\"x\"]]")).empty());
  EXPECT_TRUE(collect_json_array_texts(json("a")).empty());
}

}  // namespace
}  // namespace qv::json
