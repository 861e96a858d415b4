/*
 * Tests how launch arguments are recognised as links of the app's scheme. classify_deep_link()
 * tells the two login callbacks from other text, and DeepLinkState keeps the links of the latest
 * launch that had any.
 */
#include "shell/deep_link.h"

#include <gtest/gtest.h>

namespace qv::shell {
namespace {

TEST(DeepLinkTest, OnlyTheTwoCallbackPrefixesCount) {
  // The match is a case-sensitive prefix test from the first character: callbackextra counts,
  // while a leading space or a missing last letter does not.
  struct Case {
    const char* text;
    DeepLinkKind kind;
  } cases[] = {
      {"quorvelle://auth/callback?code=abc&state=1", DeepLinkKind::kEmailLogin},
      {"quorvelle://auth/callback", DeepLinkKind::kEmailLogin},
      {"quorvelle://auth/callbackextra", DeepLinkKind::kEmailLogin},
      {"quorvelle://wechat/callback#x", DeepLinkKind::kWechatLogin},
      {"QUORVELLE://auth/callback?code=abc", DeepLinkKind::kNone},
      {"quorvelle://AUTH/callback", DeepLinkKind::kNone},
      {"quorvelle://auth/callbac", DeepLinkKind::kNone},
      {"quorvelle://other", DeepLinkKind::kNone},
      {" quorvelle://auth/callback", DeepLinkKind::kNone},
      {"/usr/bin/quorvelle_desktop", DeepLinkKind::kNone},
      {"", DeepLinkKind::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_deep_link(c.text), c.kind) << c.text;
}

TEST(DeepLinkTest, CurrentLinksAreTheSchemesArgumentsOfTheLatestLaunch) {
  DeepLinkState links;
  EXPECT_FALSE(links.record({"/usr/bin/quorvelle_desktop"}));
  EXPECT_TRUE(links.current().empty());
  EXPECT_TRUE(links.record({"/bin/q", "quorvelle://auth/callback?c=1", "--flag", "quorvelle://x"}));
  EXPECT_EQ(links.current(),
            (std::vector<std::string>{"quorvelle://auth/callback?c=1", "quorvelle://x"}));
  // A launch without links keeps the last ones.
  EXPECT_FALSE(links.record({"/bin/q"}));
  EXPECT_EQ(links.current().size(), 2u);
}

}  // namespace
}  // namespace qv::shell
