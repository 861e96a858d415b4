#include "lib/call_args_bound.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::lib {
namespace {

// "[1,1,...,1]" with `n` values in the array.
std::string ones(std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) text += i ? ",1" : "1";
  return text + "]";
}

TEST(CallArgsBound, ValuesAreCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t values;  // as counted, an upper bound of what the parser makes
  } cases[] = {
      {R"({"name":"x"})", 2},
      {R"({"a":1,"b":[1,2,{}]})", 7},
      {"[]", 2},
      // Brackets, commas and escaped quotes inside strings are text, not values.
      {R"({"s":"a,b,[c],{d}"})", 2},
      {R"({"s":"say \"a,b\" ,[","t":1})", 3},
      // A quote after an even run of backslashes ends the string; after an odd run it does not.
      {R"(["a\\",1])", 3},
      {R"(["a\\\",1"])", 2},
      // An unterminated string ends the count; the parser refuses the text.
      {R"(["a,b,c)", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_json_values(c.text, 1000), c.values) << c.text;
    EXPECT_EQ(count_json_values(c.text, c.values), c.values) << c.text;
  }
  // The count stops just past the limit.
  EXPECT_EQ(count_json_values(ones(100), 10), 11u);
}

TEST(CallArgsBound, RefusesBeforeParsing) {
  // The array itself is one value: kMaxCallArgsValues - 1 ones are the most that pass.
  const std::string at_bound = ones(kMaxCallArgsValues - 1);
  const std::string past_bound = ones(kMaxCallArgsValues);
  // A long string costs its length, not a value per byte: a 16 MiB data URL passes.
  const std::string data_url =
      R"({"dataUrl":"data:image/png;base64,)" + std::string(16u << 20, 'A') + R"(","source":"x"})";
  struct Case {
    const std::string* text;
    std::optional<std::string_view> refused;
  } cases[] = {
      {&at_bound, std::nullopt},
      {&past_bound, kCallArgsTooManyValuesText},
      {&data_url, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refuse_call_args_text(*c.text), c.refused) << c.text->size();
  }
  EXPECT_EQ(refuse_call_args_size(kMaxCallArgsBytes), std::nullopt);
  EXPECT_EQ(refuse_call_args_size(kMaxCallArgsBytes + 1), kCallArgsTooLargeText);
  // The largest legitimate argument, a 256 MiB PSD as base64 with its path, passes.
  EXPECT_EQ(refuse_call_args_size(360'000'000 + 4096), std::nullopt);
}

}  // namespace
}  // namespace qv::lib
