/*
 * Checks the JSON parser through exact error texts, the kinds its numbers take, and the values it
 * builds. Malformed texts go through error_of, which folds success and failure into one string, so
 * a table row can fix both the message and the byte position. Later tests cover repeated keys, the
 * nesting limit, and parse_json_members, which is compared with parse_json on the same text, so
 * the full parser serves as the reference for the partial one.
 */
#include "support/json_parse.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/json_members.h"

namespace qv::json {
namespace {

// Success gives the literal "ok", so an input that is wrongly accepted shows up as a mismatch
// against the expected message.
std::string error_of(std::string_view text, const ParseOptions& options = {}) {
  auto v = parse_json(text, options);
  return v ? "ok" : v.error();
}

TEST(JsonParse, SyntaxErrorsNameProblemAndPosition) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"  x", "expected value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"123 4", "trailing characters at line 1 column 5"},
      {"{\n\"a\": 1\n", "EOF while parsing an object at line 3 column 0"},
      {"{\n\"a\": 1,\n", "EOF while parsing a value at line 3 column 0"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"{\n  \"a\": nul\n}", "expected ident at line 3 column 0"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\xC3\"", "invalid unicode code point at line 1 column 4"},
      {"{\"k\xFF\":1}", "invalid unicode code point at line 1 column 5"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
}

TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    std::string_view text;
    nlohmann::json::value_t type;
  };
  using T = nlohmann::json::value_t;
  // The rows sit on both sides of the integer limits. 9223372036854775807 still fits a signed
  // 64-bit value, one more becomes unsigned, and 18446744073709551616 no longer fits that either
  // and becomes a float. A minus sign rules out the unsigned step, so -9223372036854775809 goes
  // straight to float. `-0` is a float because an integer zero could not keep its sign.
  const Case cases[] = {
      {"0", T::number_integer},
      {"-7", T::number_integer},
      {"9223372036854775807", T::number_integer},
      {"-9223372036854775808", T::number_integer},
      {"9223372036854775808", T::number_unsigned},
      {"18446744073709551615", T::number_unsigned},
      {"18446744073709551616", T::number_float},
      {"-9223372036854775809", T::number_float},
      {"-0", T::number_float},
      {"1.0", T::number_float},
      {"1e2", T::number_float},
      {"1E-2", T::number_float},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_EQ(parse_json("9223372036854775807")->get<std::int64_t>(), INT64_MAX);
  EXPECT_EQ(parse_json("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(parse_json("18446744073709551615")->get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(parse_json("18446744073709551616")->get<double>(), 18446744073709551616.0);
  // The sign bit is tested because -0.0 == 0.0 holds, so a plain comparison would not notice a
  // lost sign.
  EXPECT_TRUE(std::signbit(parse_json("-0")->get<double>()));
  EXPECT_EQ(parse_json("0.1")->get<double>(), 0.1);
  // This is the largest finite double and the next check uses the smallest subnormal one; both
  // must survive without rounding to infinity or zero.
  EXPECT_EQ(parse_json("1.7976931348623157e308")->get<double>(), 1.7976931348623157e308);
  EXPECT_EQ(parse_json("5e-324")->get<double>(), 5e-324);
  // Too small a magnitude is no error, unlike `-1e400` in the table of refusals: the value
  // collapses to zero and keeps its minus sign.
  const double tiny = parse_json("-1e-400")->get<double>();
  EXPECT_EQ(tiny, 0.0);
  EXPECT_TRUE(std::signbit(tiny));
}

TEST(JsonParse, StringsAndEscapes) {
  auto v = parse_json(R"(["\"\\\/\b\f\n\r\t\u00e9\u4e2d","\ud83d\ude00","工作流数据无效",""])");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ((*v)[1], "\xF0\x9F\x98\x80");
  EXPECT_EQ((*v)[2], "工作流数据无效");
  EXPECT_EQ((*v)[3], "");
  // An escaped NUL is kept.
  EXPECT_EQ(parse_json(R"("a\u0000b")")->get<std::string>(), std::string("a\0b", 3));
}

TEST(JsonParse, StructureWhitespaceAndDuplicates) {
  auto v = parse_json(" \t\r\n{ \"b\" : [ 1 , { } , [ ] ] , \"a\" : null }\n ");
  ASSERT_TRUE(v) << v.error();
  // The dump lists `a` before `b` although the text has them the other way round, since
  // nlohmann::json keeps object members sorted by key.
  EXPECT_EQ(v->dump(), R"({"a":null,"b":[1,{},[]]})");

  auto later = parse_json(R"({"a":1,"a":{"x":2}})");
  ASSERT_TRUE(later);
  // The later value replaces the earlier one whole, even when its type differs: the number 1 gives
  // way to an object.
  EXPECT_EQ((*later)["a"]["x"], 2);
  const ParseOptions refuse{.duplicate_keys = DuplicateKeys::kRefuse};
  EXPECT_EQ(error_of("{\"a\":1,\n \"a\":2}", refuse), "duplicate field `a` at line 2 column 4");
  EXPECT_EQ(error_of(R"([{"x":{"k":1,"k":1}}])", refuse),
            "duplicate field `k` at line 1 column 16");
  EXPECT_EQ(error_of(R"({"a":1,"b":1})", refuse), "ok");
  // Only the objects inside the outermost one refuse a repeated key.
  const ParseOptions nested{.duplicate_keys = DuplicateKeys::kRefuseNested};
  EXPECT_EQ(error_of(R"({"a":1,"a":2})", nested), "ok");
  EXPECT_EQ(error_of(R"({"f":{"search":"a","search":"b"}})", nested),
            "duplicate field `search` at line 1 column 27");
  EXPECT_EQ(error_of(R"({"f":[{"k":1,"k":1}]})", nested),
            "duplicate field `k` at line 1 column 16");
  // With an array outermost, the object inside it already counts as nested, so its repeated key is
  // refused.
  EXPECT_EQ(error_of(R"([{"k":1,"k":1}])", nested), "duplicate field `k` at line 1 column 11");

  auto r = parse_json_result("[");
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), "json: EOF while parsing a list at line 1 column 1");
}

TEST(JsonParse, NestingLimit) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // By default 127 open containers pass and the 128th is refused at its opening bracket. Objects
  // and arrays share the count: `{"a":` takes five bytes and one level, so the bracket that goes
  // too far is byte 5 + 127 = 132.
  EXPECT_EQ(error_of(nested(127)), "ok");
  EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of("{\"a\":" + nested(127) + "}"),
            "recursion limit exceeded at line 1 column 132");
  // The position is the same as for 128 brackets, which shows that the parser gives up at the
  // limit instead of descending further.
  EXPECT_EQ(error_of(nested(100000)), "recursion limit exceeded at line 1 column 128");
  // The limit is the first depth refused, not the last one allowed: with 3, two levels pass and
  // the third opening bracket fails.
  const ParseOptions shallow{.max_depth = 3};
  EXPECT_EQ(error_of("[{}]", shallow), "ok");
  EXPECT_EQ(error_of("[{\"a\":[]}]", shallow), "recursion limit exceeded at line 1 column 7");
  // Depth is restored when a container closes.
  EXPECT_EQ(error_of("[[],[],[[]]]", shallow), "recursion limit exceeded at line 1 column 9");
  EXPECT_EQ(error_of("[[],[],[]]", shallow), "ok");
}

// Reading only some members of the outermost object checks the rest as strictly: a text fails
// with the same message and position wherever its fault lies, and what is built is the full
// value's chosen members.
TEST(JsonParse, OnlyChosenMembersAreBuiltYetAllAreChecked) {
  constexpr std::string_view kKeep[] = {"keep", "also"};
  const auto chosen_error = [&](std::string_view text, std::span<const std::string_view> keep) {
    auto v = parse_json_members(text, keep);
    return v ? "ok" : v.error();
  };
  // Each entry is malformed by itself, and stays so inside the wrappings below, whose closing
  // brackets cannot repair it.
  const std::string_view faults[] = {
      "1e400", "-1e400", "\"a\xC3\"", "\"\\uDC00\"", "[1,]",      "{\"a\":1,}", "{\"k\xFF\":1}",
      "nul",   "01",     "\"a\tb\"",  "[1 2]",       "{\"a\" 1}", "{1:2}",      "[",
  };
  for (const auto value : faults) {
    for (const std::string text : {
             std::string(value),
             "{\"drop\":" + std::string(value) + "}",
             "{\"keep\":1,\n \"drop\":[{\"x\":" + std::string(value) + "}]}",
             "{\"keep\":" + std::string(value) + ",\"drop\":2}",
             "{\"drop\":{\"y\":[" + std::string(value) + "]},\"keep\":3}",
         }) {
      // The expected message comes from the full parser instead of being spelled out, so both
      // entry points are held to the same text. The check against "ok" keeps a pair of wrongly
      // accepted texts from counting as agreement.
      const std::string full = error_of(text);
      EXPECT_NE(full, "ok") << text;
      EXPECT_EQ(chosen_error(text, kKeep), full) << text;
      EXPECT_EQ(chosen_error(text, {}), full) << text;
    }
  }
  // Structure around the members, the nesting limit and what follows the value.
  const auto deep = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The enclosing object takes one level, so 126 brackets inside it reach the allowed 127 and 127
  // brackets go over, under a dropped key as well as under a kept one.
  for (const std::string& text :
       {std::string("{\"drop\":1 \"keep\":2}"), std::string("{\"drop\":1,}"),
        std::string("{\"drop\":1"), std::string("{\"keep\":1} x"), std::string(""),
        std::string("{\"drop\":\"\\uD800\"}"), "{\"drop\":" + deep(126) + "}",
        "{\"drop\":" + deep(127) + "}", "{\"keep\":" + deep(127) + "}", deep(128)}) {
    EXPECT_EQ(chosen_error(text, kKeep), error_of(text)) << text;
  }

  const std::string_view text =
      R"( {"drop":{"big":[1,2.5,"x",{"n":null}],"k":true},"keep":{"a":[1,"\u00e9"]},"also":-0,)"
      R"("keep":{"b":1},"more":"\ud83d\ude00"} )";
  auto full = parse_json(text);
  ASSERT_TRUE(full) << full.error();
  auto chosen = parse_json_members(text, kKeep);
  ASSERT_TRUE(chosen) << chosen.error();
  // `keep` appears twice and its later value wins, as in a full parse. `also` comes first because
  // of key order, and its -0 is written as -0.0.
  EXPECT_EQ(chosen->dump(), R"({"also":-0.0,"keep":{"b":1}})");
  EXPECT_EQ((*chosen)["keep"], (*full)["keep"]);
  EXPECT_EQ(parse_json_members(text, {})->dump(), "{}");
  // Another outermost value is checked and not built.
  EXPECT_TRUE(parse_json_members("[1,{\"keep\":2}]", kKeep)->is_null());
}

}  // namespace
}  // namespace qv::json
