/*
 * Checks the hiding of credentials, links and private members in text and JSON before they are
 * shown. Text is handled line by line and JSON member by member, with strings inside JSON going
 * through the text rules as well.
 */
#include "providers/dreamina/redact.h"

#include <gtest/gtest.h>

namespace qv::providers::dreamina {
namespace {

using nlohmann::json;

TEST(RedactText, HidesCredentialLinesAndLinks) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"AuThOrIzAtIoN: x", "[认证信息已隐藏]"},
      {"header Bearer abc", "[认证信息已隐藏]"},
      {"set COOKIE=1", "[认证信息已隐藏]"},
      {"refresh_token=r", "[认证信息已隐藏]"},
      {"  see   https://x.example/a?b\tand http://y  now ",
       "see [链接已隐藏] and [链接已隐藏] now"},
      {"url=(https://x)", "[链接已隐藏]"},
      {"HTTPS://upper stays", "HTTPS://upper stays"},
      {"a\r\nb\n", "a\nb"},
      {"one\n\nthree", "one\n\nthree"},
      {"", ""},
      // Single spaces between words must not form a credential word a tab kept apart.
      {"Bearer\tabc", "[认证信息已隐藏]"},
      {"\u3000wide\u3000space\u3000", "wide space"},
  };
  // One credential word hides its whole line, while a link hides only the word it stands in,
  // brackets included. The link match is case-sensitive, unlike the credential match.
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

TEST(RedactJson, HidesSensitiveMembersAndReadsEmbeddedJson) {
  const json in = {
      {"status", "ok https://a"},
      {"Image_URL", {{"nested", 1}}},
      {"applied_prompt", "a cat"},
      {"ACCESS_TOKEN", "t"},
      {"count", 3},
      {"items", json::array({"http://x", nullptr, true})},
      {"inner", R"( {"token": "s", "fine": "https://z y"} )"},
      {"not_json", "[broken"},
  };
  const json want = {
      {"status", "ok [链接已隐藏]"},
      {"Image_URL", "[已隐藏]"},
      {"applied_prompt", "[已隐藏]"},
      {"ACCESS_TOKEN", "[已隐藏]"},
      {"count", 3},
      {"items", json::array({"[链接已隐藏]", nullptr, true})},
      {"inner", {{"token", "[已隐藏]"}, {"fine", "[链接已隐藏] y"}}},
      {"not_json", "[broken"},
  };
  // The string under inner parses as JSON, so it comes back as an object with its own members
  // hidden. The text "[broken" only looks like JSON and stays a string.
  EXPECT_EQ(redact_json_value(in), want);
  EXPECT_EQ(redact_sensitive_key("SecretKey", json::array({1})), "[已隐藏]");
}

}  // namespace
}  // namespace qv::providers::dreamina
