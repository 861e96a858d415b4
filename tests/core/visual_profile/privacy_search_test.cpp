/*
 * Checks a search that takes many patterns at once against a plain one that tries them one by one.
 * Both return the index of the first pattern in list order that occurs in the text, or nothing.
 */
#include "core/visual_profile/privacy_search.h"

#include <gtest/gtest.h>

#include <random>

namespace qv::core::visual_profile {
namespace {

TEST(PrivacySearch, SameFirstHitAsOneSearchPerPattern) {
  // A three-letter alphabet makes overlaps, nested patterns and shared prefixes common.
  std::mt19937 rng(42);
  // The seed is fixed, so a failing trial fails again on the next run.
  auto random_text = [&](std::size_t length) {
    std::string s;
    for (std::size_t i = 0; i < length; ++i) s.push_back("abc"[rng() % 3]);
    return s;
  };
  for (int trial = 0; trial < 2000; ++trial) {
    const std::string haystack = random_text(rng() % 60);
    std::vector<std::string> owned;
    const std::size_t count = rng() % 12;
    for (std::size_t i = 0; i < count; ++i) owned.push_back(random_text(rng() % 7));
    // The views point into owned, which must not grow after this.
    std::vector<std::string_view> patterns(owned.begin(), owned.end());
    ASSERT_EQ(first_pattern_found(haystack, patterns),
              first_pattern_found_plain(haystack, patterns))
        << haystack << " trial " << trial;
  }
}

TEST(PrivacySearch, Cases) {
  const std::string text = "路径 /home/用户/照片/cat.png 与 abcd";
  const std::vector<std::string_view> patterns = {"zzzz", "", "cat.png", "/home/用户", "abcd"};
  // "/home/用户" occurs earlier in the text, but "cat.png" comes earlier in the list, so index 2
  // wins. Empty patterns are skipped.
  EXPECT_EQ(first_pattern_found(text, patterns), std::optional<std::size_t>(2));
  EXPECT_EQ(first_pattern_found(text, {"bcd", "abcde"}), std::optional<std::size_t>(0));
  EXPECT_EQ(first_pattern_found(text, {"", "xyz"}), std::nullopt);
  EXPECT_EQ(first_pattern_found("", {"a"}), std::nullopt);
  EXPECT_EQ(first_pattern_found("aaa", {}), std::nullopt);
}

}  // namespace
}  // namespace qv::core::visual_profile
