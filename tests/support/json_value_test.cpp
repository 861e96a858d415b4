/*
 * Pins down how JSON values are described, formatted as floats, compared and scanned for broken
 * UTF-8. Most expected results stand in tables, while the random and positional tests check
 * against an independent source: std::from_chars for floats and the JSON library's own dump for
 * quoted strings. The table of comparisons goes through the parser first, so the number kind under
 * test is the one the parser picks from the text.
 */
#include "support/json_value.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <random>

#include "support/json_parse.h"

namespace qv::json {
namespace {

nlohmann::json parsed(std::string_view text) {
  auto v = parse_json(text);
  // The message, and with it v.error(), is evaluated only when the check fails, which is when
  // there is an error to read. The test then carries on with null.
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error();
  return v.value_or(nullptr);
}

TEST(JsonValue, DescribeValueNamesKindAndValue) {
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {5, "integer `5`"},
      {-3, "integer `-3`"},
      {std::numeric_limits<std::uint64_t>::max(), "integer `18446744073709551615`"},
      {10.5, "floating point `10.5`"},
      {165.0, "floating point `165.0`"},
      {-0.0, "floating point `-0.0`"},
      {1e21, "floating point `1e21`"},
      {"x", "string \"x\""},
      {"say \"hi\"\\\n\t\x01", "string \"say \\\"hi\\\"\\\\\\n\\t\\u0001\""},
      {"工作流", "string \"工作流\""},
      {nlohmann::json::array(), "sequence"},
      {nlohmann::json::object(), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe_value(value), text) << value.dump();
}

// The rows bracket the points where exponent form takes over: 1e15 is written out as
// 1000000000000000.0 but 1e16 is not, and 0.00001 is written out but 1e-6 is not.
TEST(JsonValue, FloatsUseShortestRoundTripWithFraction) {
  const std::pair<double, std::string_view> cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {1e21, "1e21"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text);
}

TEST(JsonValue, FormattedFloatsReadBackExactly) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    double v;
    // Random bits rather than random numbers reach the whole exponent range, subnormals included.
    // Infinities and NaN turn up too and are skipped below.
    const std::uint64_t bits = rng();
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = format_float(v);
    double back = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    // The whole text must be consumed, or trailing characters would go unnoticed.
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    // Compares bytes because 0.0 == -0.0 holds and would hide a lost sign.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

TEST(JsonValue, StrictEqualKeepsNumberKindsApart) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The largest unsigned integer and -1 have the same 64 bits, so that row fails if integers are
  // compared after a plain cast.
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.0", true},
      {"1.5", "1.50", true},
      {"9223372036854775807", "9223372036854775807", true},
      {"18446744073709551615", "-1", false},
      {"0", "-0", false},  // "-0" reads as a float
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"A\"", false},
      {"true", "1", false},
      {"null", "null", true},
      {"null", "{}", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {"{\"a\":1,\"b\":[true]}", "{\"b\":[true],\"a\":1}", true},
      {"{\"a\":1}", "{\"a\":1.0}", false},
      {"{\"a\":1}", "{\"a\":1,\"b\":null}", false},
      {"{\"a\":{\"x\":[1.0]}}", "{\"a\":{\"x\":[1]}}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strict_equal(parsed(c.a), parsed(c.b)), c.equal) << c.a << " vs " << c.b;
    // The swapped call checks that the result does not depend on argument order.
    EXPECT_EQ(strict_equal(parsed(c.b), parsed(c.a)), c.equal) << c.b << " vs " << c.a;
  }
  // Signed and unsigned integers of one value are equal.
  EXPECT_TRUE(strict_equal(nlohmann::json(std::int64_t{7}), nlohmann::json(std::uint64_t{7})));
  // ordered_json keeps insertion order, so the members really are stored differently here; plain
  // json would sort both the same way.
  nlohmann::ordered_json x = {{"b", 1}, {"a", 2}};
  nlohmann::ordered_json y = {{"a", 2}, {"b", 1}};
  EXPECT_TRUE(strict_equal(x, y));
}

TEST(JsonValue, FirstInvalidUtf8) {
  // The index is that of the first byte of the bad sequence: "a\xC3" gives 1, and the surrogate
  // gives 0 although 0xED alone is a legal first byte.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"plain", std::string_view::npos},
      {"工作流 ✓ 😀", std::string_view::npos},
      {"a\xC3", 1},             // truncated
      {"ab\xC0\xAF", 2},        // overlong
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"ok\xFFz", 2},
  };
  for (const auto& [text, at] : cases) EXPECT_EQ(first_invalid_utf8(text), at) << text;
}

// Both step over plain text eight bytes at a time: whatever sits at any place of a word, and at
// the end of a text, is found.
TEST(JsonValue, SpecialBytesAreFoundAtEveryPlace) {
  // The NUL needs an explicit length, since a view made from the bare literal would be empty. The
  // multi-byte entries can straddle two words: at place 6 the emoji fills bytes 6 to 9.
  const std::string_view specials[] = {"\"",   "\\",   "\n", std::string_view("\0", 1),
                                       "\x1f", "\x7f", "é",  "😀"};
  // Nineteen letters are two eight-byte words and a rest of three; place 19 puts the special text
  // at the very end.
  for (std::size_t at = 0; at <= 19; ++at) {
    for (const auto special : specials) {
      std::string text(19, 'a');
      text.insert(at, special);
      std::string quoted;
      append_quoted(quoted, text);
      EXPECT_EQ(quoted, nlohmann::json(text).dump()) << at << " " << special;
      EXPECT_EQ(first_invalid_utf8(text), std::string_view::npos) << at;
    }
    std::string bad(19, 'a');
    bad.insert(at, "\xC3");
    EXPECT_EQ(first_invalid_utf8(bad), at) << at;
    // 0xC3 fails only for lack of a continuation byte, while 0xFF can never occur in UTF-8, so the
    // two take different routes to the same index.
    bad[at] = '\xFF';
    EXPECT_EQ(first_invalid_utf8(bad), at);
  }
}

}  // namespace
}  // namespace qv::json
