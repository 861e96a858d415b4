/*
 * Checks how parsed JSON values turn into C++ types and which message a mismatch gives. A text
 * passes through parsed, then read_json for the requested type, and outcome reduces the result to
 * "ok" or the reader's message. Scalars come first, then optionals, lists and maps built from
 * them, where a failing inner value supplies the message. The last test covers the helpers that
 * word such messages.
 */
#include "support/json_read.h"

#include <gtest/gtest.h>

#include "support/json_parse.h"

namespace qv::json {
namespace {

// A text that does not parse is recorded as a test failure, but execution goes on with a JSON
// null, so the caller needs no check of its own.
nlohmann::json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error();
  return v.value_or(nullptr);
}

// The reader's message for `text` read as T, or "ok".
template <class T>
std::string outcome(std::string_view text) {
  auto r = read_json<T>(parsed(text));
  return r ? "ok" : r.error();
}

TEST(JsonRead, IntegersByWidth) {
  struct Case {
    // A plain function pointer holds any instantiation of outcome, because T does not appear in
    // its signature. That lets one table mix integer widths.
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string expected;
  };
  // Two kinds of refusal are told apart. "invalid value" means an integer outside the target's
  // range, such as 256 for u8. "invalid type" means another kind of JSON value, and a float counts
  // as one even when it is whole: `2.0` is refused, and `1e2` is shown as `100.0`.
  const Case cases[] = {
      {outcome<std::uint8_t>, "255", "ok"},
      {outcome<std::uint8_t>, "256", "invalid value: integer `256`, expected u8"},
      {outcome<std::uint8_t>, "-3", "invalid value: integer `-3`, expected u8"},
      {outcome<std::uint8_t>, "2.0", "invalid type: floating point `2.0`, expected u8"},
      {outcome<std::uint8_t>, "1e2", "invalid type: floating point `100.0`, expected u8"},
      {outcome<std::uint8_t>, "\"1\"", "invalid type: string \"1\", expected u8"},
      {outcome<std::uint8_t>, "null", "invalid type: null, expected u8"},
      {outcome<std::uint16_t>, "65535", "ok"},
      {outcome<std::uint16_t>, "70000", "invalid value: integer `70000`, expected u16"},
      {outcome<std::uint32_t>, "4294967295", "ok"},
      {outcome<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {outcome<std::uint32_t>, "10.5", "invalid type: floating point `10.5`, expected u32"},
      {outcome<std::uint64_t>, "18446744073709551615", "ok"},
      {outcome<std::uint64_t>, "-1", "invalid value: integer `-1`, expected u64"},
      {outcome<std::int8_t>, "-128", "ok"},
      {outcome<std::int8_t>, "128", "invalid value: integer `128`, expected i8"},
      {outcome<std::int16_t>, "-32769", "invalid value: integer `-32769`, expected i16"},
      {outcome<std::int32_t>, "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {outcome<std::int64_t>, "-9223372036854775808", "ok"},
      {outcome<std::int64_t>, "9223372036854775807", "ok"},
      {outcome<std::int64_t>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {outcome<std::int64_t>, "2.5", "invalid type: floating point `2.5`, expected i64"},
      {outcome<std::int64_t>, "true", "invalid type: boolean `true`, expected i64"},
      {outcome<std::int64_t>, "[]", "invalid type: sequence, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
  // The table above shows only that the extremes are accepted; these two checks make sure that the
  // numbers arrive unchanged.
  EXPECT_EQ(read_json<std::int64_t>(parsed("-9223372036854775808")).value(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_json<std::uint64_t>(parsed("18446744073709551615")).value(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonRead, TextsBooleansAndReals) {
  EXPECT_EQ(read_json<std::string>(parsed("\"工作流\"")).value(), "工作流");
  EXPECT_EQ(outcome<std::string>("5"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(outcome<std::string>("null"), "invalid type: null, expected a string");
  EXPECT_EQ(read_json<bool>(parsed("false")).value(), false);
  EXPECT_EQ(outcome<bool>("0"), "invalid type: integer `0`, expected a boolean");
  EXPECT_EQ(outcome<bool>("\"true\""), "invalid type: string \"true\", expected a boolean");
  // Reals take every number; integers convert.
  EXPECT_EQ(read_json<double>(parsed("10")).value(), 10.0);
  // This integer has no exact double, so the reader rounds it. The literal on the right rounds the
  // same way, which is why exact equality can be expected.
  EXPECT_EQ(read_json<double>(parsed("18446744073709551615")).value(), 18446744073709551615.0);
  EXPECT_EQ(read_json<double>(parsed("-2.5e-3")).value(), -2.5e-3);
  EXPECT_EQ(outcome<double>("null"), "invalid type: null, expected f64");
  EXPECT_EQ(read_json<float>(parsed("0.5")).value(), 0.5f);
  EXPECT_EQ(outcome<float>("{}"), "invalid type: map, expected f32");
}

TEST(JsonRead, OptionalsListsAndMaps) {
  EXPECT_EQ(read_json<std::optional<std::uint8_t>>(parsed("null")).value(), std::nullopt);
  EXPECT_EQ(read_json<std::optional<std::uint8_t>>(parsed("7")).value(), 7);
  // A value other than null is judged by the inner type, so the message names u8 and says nothing
  // of the optional.
  EXPECT_EQ(outcome<std::optional<std::uint8_t>>("300"),
            "invalid value: integer `300`, expected u8");

  using Rows = std::vector<std::vector<double>>;
  // The integer 1 becomes 1.0 inside a row, and an empty row is kept instead of being dropped.
  EXPECT_EQ(read_json<Rows>(parsed("[[1,2.5],[]]")).value(), (Rows{{1.0, 2.5}, {}}));
  // A null is not taken for an empty list; a list that may be null needs an optional around it.
  EXPECT_EQ(outcome<Rows>("null"), "invalid type: null, expected a sequence");
  EXPECT_EQ(outcome<Rows>("[{}]"), "invalid type: map, expected a sequence");
  // The first failing element decides.
  EXPECT_EQ(outcome<std::vector<std::uint8_t>>("[1,\"x\",300]"),
            "invalid type: string \"x\", expected u8");
  // The null passes as an empty optional, so the third element is the one that fails.
  EXPECT_EQ(outcome<std::vector<std::optional<double>>>("[1,null,true]"),
            "invalid type: boolean `true`, expected f64");

  using Dict = std::map<std::string, std::string>;
  EXPECT_EQ(read_json<Dict>(parsed("{\"b\":\"2\",\"a\":\"1\"}")).value(),
            (Dict{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(outcome<Dict>("[]"), "invalid type: sequence, expected a map");
  // Values are read in ascending key order.
  EXPECT_EQ(outcome<Dict>("{\"b\":1,\"a\":true}"),
            "invalid type: boolean `true`, expected a string");
}

TEST(JsonRead, JsonValuesPassThrough) {
  const auto v = parsed("{\"b\":[1,2.0,null],\"a\":\"x\"}");
  EXPECT_EQ(read_json<nlohmann::json>(v).value(), v);
  // The ordered type takes over the order of its source, and the source was already sorted when it
  // was parsed. Hence `a` leads although the text began with `b`.
  const auto ordered = read_json<nlohmann::ordered_json>(v).value();
  EXPECT_EQ(ordered.dump(), "{\"a\":\"x\",\"b\":[1,2.0,null]}");
}

TEST(JsonRead, MessageBuilders) {
  using Names = std::vector<std::string_view>;
  // The wording depends on the number of names: one stands alone, two are joined by "or", and
  // three or more get the "one of" prefix with commas.
  EXPECT_EQ(one_of(Names{"a"}), "`a`");
  EXPECT_EQ(one_of(Names{"a", "b"}), "`a` or `b`");
  EXPECT_EQ(one_of(Names{"a", "b", "c"}), "one of `a`, `b`, `c`");
  // An empty list of names switches to a different ending, so the message never trails off after
  // "expected".
  EXPECT_EQ(unknown_field("k", Names{}), "unknown field `k`, there are no fields");
  EXPECT_EQ(unknown_field("k", Names{"a", "b"}), "unknown field `k`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("V", Names{"v"}), "unknown variant `V`, expected `v`");
  EXPECT_EQ(unknown_variant("V", Names{}), "unknown variant `V`, there are no variants");
  EXPECT_EQ(missing_field("id"), "missing field `id`");
  EXPECT_EQ(duplicate_field("id"), "duplicate field `id`");
  EXPECT_EQ(invalid_length(3, struct_with_elements("R", 4)),
            "invalid length 3, expected struct R with 4 elements");
  // A count of one takes the singular "element", while the check above has the plural for 4.
  EXPECT_EQ(struct_with_elements("CanvasArtboard", 1), "struct CanvasArtboard with 1 element");
  EXPECT_EQ(invalid_value_text("map", "map with a single key"),
            "invalid value: map, expected map with a single key");
}

}  // namespace
}  // namespace qv::json
