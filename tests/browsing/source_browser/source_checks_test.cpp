/*
 * Tests the checks that stand between outside input and the source browser: addresses to open, the
 * bounds of the view, and drag notices that arrive encoded as addresses. Each test runs a table of
 * inputs through one check and compares the outcome with the expected one. The drag test first
 * builds its notices with a helper that percent-encodes JSON, then also checks the payload made
 * from a parsed notice and the limit on the address length.
 */
#include "browsing/source_browser/source_checks.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace qv::browsing::source_browser {
namespace {

TEST(SourceUrl, TrimsWhiteSpaceThenParsesAndRefusesCredentials) {
  // The second string is either the normalized address or the refusal text. The invalid text is
  // for input that does not parse as a full address, the refused text for one that parses but has
  // another scheme or carries credentials, even a password without a user name. Trimming covers
  // Unicode spaces such as U+3000, not just ASCII ones.
  const std::pair<std::string, std::string> cases[] = {
      {"  https://pics.example/a  ", "https://pics.example/a"},
      {"\u3000\u00a0https://pics.example/\u2028", "https://pics.example/"},
      {"HTTP://Pics.Example", "http://pics.example/"},
      {"https://user@pics.example/", std::string(kSourceUrlRefused)},
      {"https://:pw@pics.example/", std::string(kSourceUrlRefused)},
      {"ftp://pics.example/", std::string(kSourceUrlRefused)},
      {"mailto:me@pics.example", std::string(kSourceUrlRefused)},
      {"pics.example/a", std::string(kSourceUrlInvalid)},
      {"https://", std::string(kSourceUrlInvalid)},
      {"", std::string(kSourceUrlInvalid)},
  };
  for (const auto& [in, want] : cases) {
    const auto got = classify_source_url(in);
    EXPECT_EQ(got.url ? got.url->href() : std::string(got.refusal), want) << in;
  }
}

TEST(SourceBounds, LimitsAreInclusive) {
  const double inf = std::numeric_limits<double>::infinity();
  // Fields run x, y, width, height. Widths from 240 and heights from 180 pass, both up to 10,000,
  // while a negative or infinite position is refused. NaN needs its own case because every ordered
  // comparison with it is false, so a check that only looks for values out of range would let it
  // through.
  const std::pair<SourceBrowserBounds, bool> cases[] = {
      {{0, 0, 240, 180}, true},           {{10, 20, 10'000, 10'000}, true},
      {{0, 0, 239.5, 180}, false},        {{0, 0, 240, 10'000.5}, false},
      {{-1, 0, 300, 300}, false},         {{0, inf, 300, 300}, false},
      {{0, 0, std::nan(""), 300}, false},
  };
  for (const auto& [b, ok] : cases) EXPECT_EQ(source_bounds_valid(b), ok) << b.width;
}

std::string notice(std::string_view token, std::string_view kind, const nlohmann::json& data) {
  std::string encoded;
  // The bytes must be unsigned: a negative char is undefined for isalnum and would give a negative
  // index into the hex digits below.
  for (unsigned char c : data.dump()) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      encoded.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      encoded += '%';
      // The high half of the byte comes first: '{' is 0x7B, so it becomes "%7B".
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return "quorvelle-explorer://" + std::string(token) + "/" + std::string(kind) +
         "?data=" + encoded;
}

TEST(DragNotice, OnlyWellFormedNoticesOfThisViewPass) {
  const std::string token = "01jfa6m2c3x4y5z6a7b8c9d0e1";
  const std::string id(32, 'a');
  const nlohmann::json start{{"id", id},
                             {"imageUrl", "https://pics.example/a.png"},
                             {"pageUrl", "https://pics.example/post"}};
  // Copies the valid start notice and replaces or adds one key, so that each refused case built
  // with it differs from an accepted one in a single point.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json j = start;
    j[key] = std::move(value);
    return j;
  };
  struct Case {
    std::string address;
    bool accepted;
  };
  // A start notice needs exactly its three keys, while an end notice passes with the id alone. The
  // id is 32 hex digits in either case, so 31, 33 or a "g" fail, and the token must be the one
  // given to the parser.
  const Case cases[] = {
      {notice(token, "start", start), true},
      {notice(token, "end", {{"id", "0123456789ABCDEFabcdef0123456789"}}), true},
      {notice("othertoken", "start", start), false},
      {notice(token, "middle", start), false},
      {notice(token, "start", with("id", std::string(31, 'a'))), false},
      {notice(token, "start", with("id", std::string(33, 'a'))), false},
      {notice(token, "start", with("id", std::string(31, 'a') + "g")), false},
      {notice(token, "start", with("imageUrl", "data:image/png;base64,AAAA")), false},
      {notice(token, "start", with("pageUrl", "https://u:pw@pics.example/")), false},
      {notice(token, "start", with("extra", 1)), false},
      {notice(token, "start", with("imageUrl", 5)), false},
      {notice(token, "start", {{"id", id}, {"imageUrl", "https://pics.example/a"}}), false},
      {notice(token, "start", with("imageUrl", "https://pics.example/" + std::string(8192, 'a'))),
       false},
      {"quorvelle-explorer://" + token + "/start", false},
      {"quorvelle-explorer://" + token + "/start?data=%7Bnot", false},
      {"https://" + token + "/start?x=1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_drag_notice_address(c.address, token).has_value(), c.accepted) << c.address;
  }
  const auto end = parse_drag_notice_address(notice(token, "end", {{"id", id}}), token);
  ASSERT_TRUE(end);
  // This compares text, so key order counts: "phase" comes first, which a plain nlohmann::json
  // would not give, as it sorts its keys. An end notice has no image, and the payload says so with
  // null.
  EXPECT_EQ(drag_event_payload(*end).dump(),
            R"({"phase":"end","id":")" + id + R"(","imageUrl":null})");

  // The length limit counts the whole address: 50,000 bytes pass, one more does not.
  std::string base = notice(token, "end", {{"id", id}});
  // The 5 is the length of "&pad=". The base is 112 bytes, so 49,883 filler bytes bring the
  // address to exactly 50,000. The extra parameter itself does not make the notice invalid.
  std::string padded = base + "&pad=" + std::string(kMaxNoticeBytes - base.size() - 5, 'p');
  ASSERT_EQ(padded.size(), kMaxNoticeBytes);
  EXPECT_TRUE(parse_drag_notice_address(padded, token));
  EXPECT_FALSE(parse_drag_notice_address(padded + "p", token));
}

}  // namespace
}  // namespace qv::browsing::source_browser
