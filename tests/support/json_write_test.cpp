/*
 * Checks the JSON writer in compact and indented form, then records that list their own fields,
 * then ready-made JSON text placed inside a larger value. Writing to text gives either the text or
 * an error message, and the tests read whichever side they expect. Records are driven by their
 * json_record lists: write_json turns one into a JSON value and write_json_text turns it into
 * text.
 */
#include "support/json_write.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/json_parse.h"
#include "support/json_value.h"

namespace qv::json {
namespace {

// The writer follows the order of the container: plain json keeps its keys sorted, so "a" comes
// before "b", while ordered_json keeps them as inserted.
TEST(JsonWrite, CompactTextAndMemberOrder) {
  nlohmann::json sorted = {{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}, {"c", "中文"}};
  EXPECT_EQ(write_compact(sorted).value(), R"({"a":{"y":null,"z":true},"b":1,"c":"中文"})");
  nlohmann::ordered_json ordered = {
      {"b", 1}, {"a", std::vector<int>{}}, {"c", nlohmann::json::object()}};
  EXPECT_EQ(write_compact(ordered).value(), R"({"b":1,"a":[],"c":{}})");
  // The minimum has no positive counterpart in int64_t, so a writer that negated it before
  // printing digits would overflow.
  EXPECT_EQ(write_compact(nlohmann::json(std::numeric_limits<std::int64_t>::min())).value(),
            "-9223372036854775808");
  EXPECT_EQ(write_compact(nlohmann::json(std::numeric_limits<std::uint64_t>::max())).value(),
            "18446744073709551615");
}

// JSON has no notation for infinity or NaN, which is why the last two elements become null.
TEST(JsonWrite, FloatsShortestWithFractionAndNonFiniteAsNull) {
  const nlohmann::json floats = {0.1,
                                 1e21,
                                 5e-324,
                                 1.0,
                                 123456789.0,
                                 12.0,
                                 -0.0,
                                 1e-7,
                                 std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(write_compact(floats).value(),
            "[0.1,1e21,5e-324,1.0,123456789.0,12.0,-0.0,1e-7,null,null]");
}

TEST(JsonWrite, StringEscapes) {
  const nlohmann::json s = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é中😀");
  EXPECT_EQ(write_compact(s).value(), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é中😀\"");
}

TEST(JsonWrite, InvalidUtf8IsReportedNotThrown) {
  // The index counts within the offending string, not within the output: the bad byte of "a\xC3"
  // is at 1 although a key comes before it. Keys are checked as well, as the next case shows.
  EXPECT_EQ(write_compact(nlohmann::json{{"k", "a\xC3"}}).error(),
            "invalid UTF-8 byte at index 1: 0xC3");
  EXPECT_EQ(write_pretty(nlohmann::ordered_json{{"\xFFkey", 1}}).error(),
            "invalid UTF-8 byte at index 0: 0xFF");
  EXPECT_FALSE(write_compact(nlohmann::json::binary({1, 2})).has_value());
}

TEST(JsonWrite, PrettyForm) {
  // An initializer list whose elements are all pairs led by a string becomes an object, and other
  // lists become arrays. So "shortcuts" is an array of two strings, and the innermost braces make
  // an array holding one object.
  nlohmann::ordered_json settings = {{"library_root", nullptr},
                                     {"theme", "暗色"},
                                     {"shortcuts", {"Ctrl+1", "Ctrl+2"}},
                                     {"empty_list", nlohmann::json::array()},
                                     {"empty_map", nlohmann::json::object()},
                                     {"nested", {{"ratio", 1.5}, {"list", {{{"a", 1}}}}}}};
  // Each level adds two spaces, empty containers stay on one line, and no newline follows the last
  // brace.
  EXPECT_EQ(write_pretty(settings).value(),
            "{\n"
            "  \"library_root\": null,\n"
            "  \"theme\": \"暗色\",\n"
            "  \"shortcuts\": [\n"
            "    \"Ctrl+1\",\n"
            "    \"Ctrl+2\"\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"nested\": {\n"
            "    \"ratio\": 1.5,\n"
            "    \"list\": [\n"
            "      {\n"
            "        \"a\": 1\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(nlohmann::json::object()).value(), "{}");
  EXPECT_EQ(write_pretty(nlohmann::json(3)).value(), "3");
}

TEST(JsonWrite, TextReadsBackStrictlyEqual) {
  const std::string_view docs[] = {
      R"({"a":[1,1.0,-0.0,18446744073709551615,-9223372036854775808,1e300,5e-324],"b":{"c":"\u0001\"é"},"d":[true,false,null,[],{}]})",
      R"("工作流数据无效")",
      R"([0.30000000000000004,123456789012345680000,1.5e-7])",
  };
  for (auto text : docs) {
    const auto v = parse_json(text);
    // Stops the test here, because the result is dereferenced below.
    ASSERT_TRUE(v) << v.error();
    for (const auto& out : {write_compact(*v).value(), write_pretty(*v).value()}) {
      const auto back = parse_json(out);
      ASSERT_TRUE(back) << out;
      // Strict comparison is what gives this test its force: if 1.0 were written as 1, it would
      // read back as an integer and fail.
      EXPECT_TRUE(strict_equal(*v, *back)) << out;
    }
  }
}

enum class Mode { kFast, kSlow };
// Texts stand in enumerator order, so kSlow, which is 1, gives "slow". A new or moved enumerator
// needs the same change here. The argument is unnamed: only its type matters.
constexpr auto json_enum_texts(Mode) { return std::array<std::string_view, 2>{"fast", "slow"}; }

struct Section {
  std::string title;
  std::optional<std::string> id;
  // With kOmitWhenEmpty an empty id leaves the member out altogether. Sample::size lacks the
  // option and is written as null.
  static constexpr auto json_record = record({.name = "Section"}, field("title", &Section::title),
                                             field("id", &Section::id, kOmitWhenEmpty));
};

struct Sample {
  std::string name;
  std::optional<std::int64_t> size;
  // Widened to double, 0.1f would print as 0.10000000149011612. The test expects 0.1, so the
  // shortest digits have to be those of the float.
  float ratio = 0;
  Mode mode{};
  std::vector<Section> sections;
  std::map<std::string, std::string> dimensions;
  nlohmann::json extra;
  // The order of this list is the member order that the test expects in the output.
  static constexpr auto json_record =
      record({.name = "Sample"}, field("name", &Sample::name), field("size", &Sample::size),
             field("ratio", &Sample::ratio), field("mode", &Sample::mode),
             field("sections", &Sample::sections), field("dimensions", &Sample::dimensions),
             field("extra", &Sample::extra));
};

TEST(JsonWrite, RecordsInDeclarationOrder) {
  // The two maps are given out of order on purpose of the check: "light" is expected before "mood"
  // and "a" before "z", as both containers sort their keys.
  Sample s{"名",
           std::nullopt,
           0.1f,
           Mode::kSlow,
           {{"t", std::nullopt}, {"u", "id-1"}},
           {{"mood", "calm"}, {"light", "soft"}},
           nlohmann::json{{"z", 1}, {"a", 2.0}}};
  EXPECT_EQ(write_json_text(s).value(),
            R"({"name":"名","size":null,"ratio":0.1,"mode":"slow",)"
            R"("sections":[{"title":"t"},{"title":"u","id":"id-1"}],)"
            R"("dimensions":{"light":"soft","mood":"calm"},"extra":{"a":2.0,"z":1}})");
  // The enum is already text in the JSON value, not just in the written output.
  EXPECT_EQ(write_json(s)["mode"], "slow");
  s.name = "\xC3";
  EXPECT_EQ(write_json_text(s).error(), "invalid UTF-8 byte at index 0: 0xC3");
}

TEST(RawJson, IsCopiedIntoTheOutputUnchangedWhereverItSits) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  // Parsing and rewriting this through a sorting object would put "y" before "z", so the expected
  // text shows that the bytes are copied.
  reply["a"] = raw_json(R"({"z":1.0,"y":[null,"é"]})");
  reply["b"] = {raw_json("[]"), 2};
  EXPECT_EQ(write_compact(reply).value(), R"({"a":{"z":1.0,"y":[null,"é"]},"b":[[],2]})");
  EXPECT_EQ(write_compact(raw_json("\"x\"")).value(), "\"x\"");
  // Other binary values still have no JSON form.
  EXPECT_FALSE(write_compact(nlohmann::ordered_json::binary({1, 2}, 7)));
  // The value above has a binary subtype, 7, and this one has none; neither is taken for raw JSON.
  EXPECT_FALSE(write_compact(nlohmann::ordered_json::binary({1, 2})));
}

}  // namespace
}  // namespace qv::json
