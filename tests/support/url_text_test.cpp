#include "support/url_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::text {
namespace {

using namespace std::string_literals;

TEST(PercentDecode, EscapesDecodeOnceAndStraySignsStay) {
  struct Case {
    std::string encoded;
    std::string decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"/assets/index-3f2a.js", "/assets/index-3f2a.js"},
      {"a%20b", "a b"},
      {"%2F", "/"},
      {"a%2fb%2Fc", "a/b/c"},  // either case of hex digit
      {"%E6%94%B6%E9%9B%86%E7%AE%B1/%F0%9F%98%80.png", "收集箱/😀.png"},
      {"收集箱/a.png", "收集箱/a.png"},  // raw UTF-8 passes through
      {"a+b", "a+b"},                    // a path, not form data
      {"%2541", "%41"},                  // decoded once, not twice
      {"%00", "\0"s},
      // A "%" without two hex digits after it is kept, and what follows still decodes.
      {"%", "%"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"a%2", "a%2"},
      {"%zz", "%zz"},
      {"%4g", "%4g"},
      {"%%41", "%A"},
      {"a%zz%41", "a%zzA"},
      {"%E6%94%B6%", "收%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.encoded), c.decoded) << c.encoded;
}

}  // namespace
}  // namespace qv::text
