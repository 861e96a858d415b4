/*
 * Checks the look-up of a stored picture by perceptual hash. Each test writes rows with chosen
 * hashes and sizes straight into the database, so no picture is decoded. It then queries by hash
 * and compares the id that comes back. Between them the tests fix the distance limit, the least
 * number of one-bits and the choice among several matches.
 */
#include "core/assets/near_duplicates.h"

#include <gtest/gtest.h>

#include "core/ingest/library_fixture.h"

namespace qv::test {
namespace {

using core::assets::find_similar_asset;

class NearDuplicatesTest : public LibraryTest {
 protected:
  // Missing sides are stored as NULL. The id doubles as the name.
  void put(const std::string& id, const char* phash, std::optional<std::int64_t> width,
           std::optional<std::int64_t> height) {
    auto conn = db->lock();
    auto r = conn.execute(
        "INSERT INTO assets (id, name, phash, width, height) VALUES (?1, ?1, ?2, ?3, ?4)", id,
        phash, width, height);
    ASSERT_TRUE(r) << format_app_error(r.error());
  }
  // An error and no match both give `nullopt`, but an error also fails the test.
  std::optional<std::string> found(const char* phash) {
    auto r = find_similar_asset(*db, phash);
    EXPECT_TRUE(r) << format_app_error(r.error());
    if (!r || !*r) return std::nullopt;
    return (*r)->id;
  }
};

// 0x0000000000000fff has exactly 12 one-bits: informative.
constexpr const char* kBase = "0000000000000fff";

TEST_F(NearDuplicatesTest, DistanceAndInformativeLimits) {
  put("eight-away", "00000000ff000fff", 10, 10);  // 8 bits differ from kBase
  EXPECT_EQ(found(kBase), "eight-away");

  // Nine bits away is no match.
  auto conn_clear = [&] {
    // The lock ends with the lambda, before `put` takes it again.
    auto c = db->lock();
    ASSERT_TRUE(c.execute("DELETE FROM assets"));
  };
  conn_clear();
  // One more bit than the row above, so the limit lies between eight and nine.
  put("nine-away", "00000001ff000fff", 10, 10);
  EXPECT_EQ(found(kBase), std::nullopt);

  // An uninformative query (11 one-bits) is never looked up, and stored ones never match.
  conn_clear();
  put("flat", "0000000000000000", 10, 10);
  // Only one bit from `kBase`, so distance alone would let it match.
  put("eleven", "00000000000007ff", 10, 10);
  EXPECT_EQ(found("00000000000007ff"), std::nullopt);
  EXPECT_EQ(found("0000000000000000"), std::nullopt);
  EXPECT_EQ(found(kBase), std::nullopt) << "11 one-bits stored: not informative, skipped";

  // Upper-case digits and extra leading zeros parse to the same value.
  conn_clear();
  put("odd-text", "000000000000000FFF", 1, 1);
  EXPECT_EQ(found(kBase), "odd-text");
  EXPECT_EQ(found("0FFF"), "odd-text");
}

TEST_F(NearDuplicatesTest, LargestAreaWinsAndMissingSidesCountZero) {
  put("no-width", kBase, std::nullopt, 5000);
  put("small", kBase, 100, 100);
  // Area beats closeness: 120,000 pixels win over the exact match's 10,000.
  put("large", "0000000000001fff", 400, 300);  // one bit away
  // Both rows below would win on area; one is not valid hex, the other is 24 bits away.
  put("unparsable", "zz00000000000fff", 9000, 9000);
  put("far", "fff0000000000000", 9000, 9000);
  EXPECT_EQ(found(kBase), "large");
}

TEST_F(NearDuplicatesTest, ReturnsTheWholeRecord) {
  put("only", kBase, 640, 480);
  auto r = find_similar_asset(*db, kBase);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->name, "only");
  EXPECT_EQ((*r)->width, 640);
  EXPECT_EQ((*r)->phash, kBase);
}

}  // namespace
}  // namespace qv::test
