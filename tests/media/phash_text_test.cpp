/*
 * Checks how hash text is parsed to 64 bits, judged informative and compared by differing bits.
 * Text that does not parse gives no value, or false from the informative check, instead of a
 * number.
 */
#include "media/phash_text.h"

#include <gtest/gtest.h>

namespace qv::media {
namespace {

TEST(PhashText, ParsesHexOfAnyCaseWithinSixtyFourBits) {
  // The limit is on the value, not the text length: 20 digits with leading zeros pass, while 17
  // digits starting with 1 do not.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"50008b44903e0248", 0x50008b44903e0248ull},
      {"50008B44903E0248", 0x50008b44903e0248ull},
      {"000050008b44903e0248", 0x50008b44903e0248ull},
      {"ffffffffffffffff", ~0ull},
      {"1", 1ull},
      {"10000000000000000", std::nullopt},  // 65 bits
      {"", std::nullopt},
      {"12g4", std::nullopt},
      {" 1234", std::nullopt},
      {"-1", std::nullopt},
      {"0x12", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parse_phash(text), want) << text;
}

TEST(PhashText, InformativeNeedsTwelveOneBits) {
  EXPECT_FALSE(phash_is_informative("0000000000000000"));
  EXPECT_FALSE(phash_is_informative("00000000000007ff"));  // 11
  EXPECT_TRUE(phash_is_informative("0000000000000fff"));   // 12
  EXPECT_TRUE(phash_is_informative("0000000000000FFF"));
  EXPECT_FALSE(phash_is_informative("zzzz"));
}

TEST(PhashText, HammingDistanceCountsDifferingBits) {
  EXPECT_EQ(phash_hamming_distance("f0f0f0f0f0f0f0f0", "f0f0f0f0f0f0f00f"), 8);
  // The last byte f0 against 0f differs in 8 bits, and f0 against f1 before it adds the ninth.
  EXPECT_EQ(phash_hamming_distance("f0f0f0f0f0f0f0f0", "f0f0f0f0f0f0f10f"), 9);
  EXPECT_EQ(phash_hamming_distance("0", "ffffffffffffffff"), 64);
  EXPECT_EQ(phash_hamming_distance("00ABC", "abc"), 0);
  EXPECT_EQ(phash_hamming_distance("abc", "nope"), std::nullopt);
  EXPECT_EQ(phash_hamming_distance("", "abc"), std::nullopt);
  // Keeps the duplicate threshold at 8 or more.
  EXPECT_LE(*phash_hamming_distance("f0f0f0f0f0f0f0f0", "f0f0f0f0f0f0f00f"), DEDUP_HAMMING_MAX);
}

}  // namespace
}  // namespace qv::media
