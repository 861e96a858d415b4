/*
 * Checks the making, recognising and decoding of ULIDs and UUIDs. For ULIDs the time prefix is
 * compared with fixed values, while the random tail can only be judged by its alphabet, its spread
 * and the lack of repeats. UUIDs are made, parsed and formatted again, which ties the three
 * functions to one canonical text. The tables of accepted and rejected texts mark how lenient the
 * parsers may be.
 */
#include "support/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::ids {
namespace {

// 32 digits of 5 bits each, without I, L, O and U. They stand in ascending ASCII order, which is
// why sorting the texts also sorts the times.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

TEST(Ulid, CanonicalShapeAndTimeRoundTrip) {
  const std::uint64_t times[] = {0, 1, 1469918176385, 1700000000123, kUlidMaxTimeMs};
  for (std::uint64_t ms : times) {
    const std::string id = new_ulid_at(ms);
    ASSERT_EQ(id.size(), 26u) << id;
    for (char c : id) EXPECT_NE(kAlphabet.find(c), std::string_view::npos) << id;
    EXPECT_TRUE(is_ulid(id)) << id;
    EXPECT_EQ(ulid_time_ms(id), ms) << id;
  }
  // Known time prefix from the ULID format's own example.
  EXPECT_EQ(new_ulid_at(1469918176385).substr(0, 10), "01ARYZ6S41");
  // Ten digits hold 50 bits but the time has 48, so the first digit carries only 3 bits and stops
  // at 7: 3 + 9 * 5 = 48.
  EXPECT_EQ(new_ulid_at(kUlidMaxTimeMs).substr(0, 10), "7ZZZZZZZZZ");
  // Times beyond 48 bits are clamped, never wrapped to an early time.
  EXPECT_EQ(ulid_time_ms(new_ulid_at(kUlidMaxTimeMs + 5)), kUlidMaxTimeMs);
}

TEST(Ulid, CurrentTimeAndOrderingAcrossMilliseconds) {
  const auto before =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const std::string id = new_ulid();
  const auto t = ulid_time_ms(id);
  ASSERT_TRUE(t);
  // The earlier clock reading is cut to whole milliseconds, so an id made in the same millisecond
  // is equal, not smaller. The minute above it leaves room for a slow machine.
  EXPECT_GE(*t, before);
  EXPECT_LT(*t, before + 60'000);

  // Whatever the random part, a later millisecond sorts after an earlier one.
  std::vector<std::string> ids;
  // Steps of 7 give 29 ids with different times, so the random tails never decide the order.
  for (std::uint64_t ms = 1700000000000; ms < 1700000000000 + 200; ms += 7) {
    ids.push_back(new_ulid_at(ms));
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // 31 ends the time part in "0Z" and 32 in "10".
  EXPECT_LT(new_ulid_at(31), new_ulid_at(32));  // carry into the next character
}

TEST(Ulid, RandomPartDiffersAcrossThreads) {
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread) {
    // Each thread fills its own vector, so no lock is needed. The outer vector has its full size
    // before the threads start, which keeps the references valid.
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(new_ulid_at(1700000000000));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : per_thread) all.insert(v.begin(), v.end());
  // All ids share one millisecond, so only the random part can keep the 4 * 2000 texts apart.
  EXPECT_EQ(all.size(), 8000u);
  // All random characters get used (80 bits spread over 16 characters).
  std::set<char> seen;
  // Skips the ten time characters, which are the same in all ids and would say nothing about the
  // random part.
  for (const auto& id : all) seen.insert(id.begin() + 10, id.end());
  EXPECT_EQ(seen.size(), 32u);
}

TEST(Ulid, Recognition) {
  struct Case {
    std::string text;
    bool canonical;
    bool decodable;
  };
  // 26 digits could hold 130 bits, so a first digit above 7 does not fit into 128. Decoding is
  // more lenient than recognition only about letter case.
  const Case cases[] = {
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", true, true},
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true, true},
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", false, false},  // overflows 128 bits
      {"01arz3ndektsv4rrffq69g5fav", false, true},   // lower case decodes, is not canonical
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", false, false},   // 25 characters
      {"01ARZ3NDEKTSV4RRFFQ69G5FAVX", false, false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAI", false, false},  // I is not a digit
      {"01ARZ3NDEKTSV4RRFFQ69G5FAL", false, false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAO", false, false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", false, false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA-", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ulid(c.text), c.canonical) << c.text;
    EXPECT_EQ(ulid_time_ms(c.text).has_value(), c.decodable) << c.text;
  }
  // Two empty results would be equal too; the table above has already shown that both texts
  // decode.
  EXPECT_EQ(ulid_time_ms("01ARZ3NDEKTSV4RRFFQ69G5FAV"), ulid_time_ms("01arz3ndektsv4rrffq69g5fav"));
}

TEST(Uuid, V4HasVersionVariantAndLowerCaseForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string u = new_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[18], '-');
    EXPECT_EQ(u[23], '-');
    EXPECT_EQ(u[14], '4') << u;
    // The variant sets the top two bits of this digit to 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    const auto parsed = parse_uuid(u);
    ASSERT_TRUE(parsed) << u;
    EXPECT_EQ(format_uuid(*parsed), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(Uuid, ParsesTheFourFormsAndRejectsOthers) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The digits may be in either case, but the "urn:uuid:" prefix may not, as the rejected list
  // shows.
  const char* accepted[] = {
      "67e5504410b1426f9247bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10b1-426F-9247-bb680e5fe0c8",
  };
  for (const char* text : accepted) {
    const auto u = parse_uuid(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(format_uuid(*u), canonical) << text;
  }

  // Many of these have the right length and fail on one character only, so checking the length
  // alone is not enough.
  const char* rejected[] = {
      "",
      "67e5504410b1426f9247bb680e5fe0c",        // 31 digits
      "67e5504410b1426f9247bb680e5fe0c8a",      // 33 digits
      "67e55044-10b1-426f-9247-bb680e5fe0c",    // 35 characters
      "67e55044-10b1-426f-9247-bb680e5fe0c8-",  // 37
      "67e55044010b1-426f-9247-bb680e5fe0c8",   // hyphen moved
      "67e5504-410b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0cg",  // not hex
      "67e5504410b1426f9247bb680e5fe0cz",
      "67e55044 10b1 426f 9247 bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",  // unmatched brace
      "67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8]",
      "}67e55044-10b1-426f-9247-bb680e5fe0c8{",
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
      "{67e5504410b1426f9247bb680e5fe0c8}",         // braces need the hyphenated form
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",  // so does the URN
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "+7e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c\xc3",
  };
  for (const char* text : rejected) EXPECT_FALSE(parse_uuid(text)) << text;
}

TEST(Uuid, FormatsEveryByteInOrder) {
  Uuid u;
  // Multiples of 17 run from 00 to ff in 16 different bytes, so a swapped or skipped byte changes
  // the text.
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(format_uuid(u), "00112233-4455-6677-8899-aabbccddeeff");
}

}  // namespace
}  // namespace qv::ids
