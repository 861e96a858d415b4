/*
 * Checks that encode and decode invert each other, and that decode refuses other spellings of the
 * same data with an exact error text.
 */
#include "support/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::b64 {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    const std::string encoded = encode(bytes);
    EXPECT_EQ(encoded.size() % 4, 0u);
    auto decoded = decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(as_text(*decoded), bytes);
    // 37 is odd, so the first 256 pushes give 256 different byte values; the longest input checked
    // has 299 bytes.
    bytes.push_back(static_cast<char>(i * 37));
  }
  EXPECT_EQ(encode(std::string_view("\xFB\xFF", 2)), "+/8=");
}

TEST(Base64, RefusesAnythingButTheCanonicalStandardForm) {
  // The length in the error leaves out the padding: the nine characters of "aGVsbG8==" are
  // reported as 7. Symbols are given as decimal byte values, so 45 is "-".
  const std::pair<std::string, std::string> cases[] = {
      {"aGVs\nbG8=", "Invalid symbol 10, offset 4."},
      {"aGVsbG8", "Invalid input length: 7"},
      {"aGVsbG8==", "Invalid input length: 7"},
      {"aGVsbA", "Invalid input length: 6"},
      {"a", "Invalid input length: 1"},
      {"aGVsbG-_", "Invalid symbol 45, offset 6."},
      {"aG=sbG8=", "Invalid padding"},
      {"aGVsbG8=aGVs", "Invalid padding"},
      {"aGVsbG9=", "Invalid last symbol 57, offset 6."},  // non-zero bits after the data
      {" aGVsbG8=", "Invalid symbol 32, offset 0."},
  };
  for (const auto& [text, fault] : cases) {
    auto decoded = decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), fault) << text;
  }
  auto empty = decode("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace qv::b64
