/*
 * Pins the text an AppError turns into: the prefix its kind adds, the JSON string it is serialised
 * to and the debug form. Display and JSON must carry the same text, so the serialised form has no
 * separate field for the kind. Equality and is_cancelled do look at the kind, even where two
 * errors read alike. The last test passes an error up through QV_TRY from one Result function to
 * another.
 */
#include "support/app_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv {
namespace {

TEST(AppError, DisplayPrefixesAndSerialisedForm) {
  struct Case {
    AppError error;
    std::string display;
  };
  // An empty message under other stays empty, as that kind adds no prefix. ENOENT gains the
  // system's text and "(os error 2)", while a custom io message gets only "io: ".
  const Case cases[] = {
      {AppError::other("工作流数据无效"), "工作流数据无效"},
      {AppError::other(""), ""},
      {AppError::not_found("asset 1"), "not found: asset 1"},
      {AppError::jimeng("未登录"), "即梦: 未登录"},
      {AppError::codex("x"), "codex: x"},
      {AppError::cancelled(), "codex: 已取消"},
      {AppError::cloud("x"), "cloud: x"},
      {AppError::media("x"), "media: x"},
      {AppError::db(DbError{1, "no such table: t"}), "db: no such table: t"},
      {AppError::db(DbError::no_rows()), "db: Query returned no rows"},
      {AppError::migration(MigrationError{"boom"}), "migration: boom"},
      {AppError::io_errno(ENOENT), "io: No such file or directory (os error 2)"},
      {AppError::io(IoError::custom("bad utf-8")), "io: bad utf-8"},
      {app_error_from_json("syntax error at line 1 column 2"),
       "json: syntax error at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_app_error(c.error), c.display);
    const nlohmann::json s = serialize_app_error(c.error);
    // Stops here on a non-string, since get<std::string>() would throw.
    ASSERT_TRUE(s.is_string());
    EXPECT_EQ(s.get<std::string>(), c.display);
  }
}

TEST(AppError, JimengPrefixIsChineseWithAsciiColon) {
  const std::string prefix = format_app_error(AppError::jimeng(""));
  // Bytes, not characters: two Chinese characters of three bytes each, then colon and space, 3 + 3
  // + 1 + 1 = 8. A full-width colon would make it 10.
  EXPECT_EQ(prefix.size(), 8u);
  EXPECT_EQ(prefix, "\xe5\x8d\xb3\xe6\xa2\xa6: ");
}

TEST(AppError, QuotesAndBackslashesSurviveTheJsonRoundTrip) {
  const std::string text = "say \"hi\" \\ 你好\n";
  const std::string wire = serialize_app_error(AppError::other(text)).dump();
  // dump() escapes the quotes, backslash and newline but leaves the Chinese as raw UTF-8.
  EXPECT_EQ(wire, "\"say \\\"hi\\\" \\\\ 你好\\n\"");
  EXPECT_EQ(nlohmann::json::parse(wire).get<std::string>(), text);
}

TEST(AppError, DebugNamesTheVariant) {
  EXPECT_EQ(debug_app_error(AppError::other("a\"b")), "Other(\"a\\\"b\")");
  EXPECT_EQ(debug_app_error(AppError::not_found("x")), "NotFound(\"x\")");
  // rfind from position 0 tests the prefix only, leaving the rest of the text open.
  EXPECT_EQ(debug_app_error(AppError::io_errno(ENOENT)).rfind("Io(Os { code: 2", 0), 0u);
  EXPECT_EQ(debug_app_error(AppError::cancelled()), "Cancelled(\"已取消\")");
}

// A cancel reads like a Codex failure but is told apart only by its kind.
TEST(AppError, ACancelIsItsOwnKindDespiteItsCodexText) {
  EXPECT_TRUE(AppError::cancelled().is_cancelled());
  EXPECT_FALSE(AppError::codex("已取消").is_cancelled());
  EXPECT_NE(AppError::cancelled(), AppError::codex("已取消"));
  EXPECT_EQ(AppError::cancelled(), AppError::cancelled());
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail(AppError::other("not positive"));
  return v;
}

Result<int> doubled(int v) {
  // On failure QV_TRY returns the error from doubled at once, so -1 never reaches the
  // multiplication; 2 is unwrapped and gives 4.
  int x = QV_TRY(parse_positive(v));
  return x * 2;
}

TEST(AppError, TryPropagates) {
  EXPECT_EQ(doubled(2).value(), 4);
  ASSERT_FALSE(doubled(-1).has_value());
  EXPECT_EQ(format_app_error(doubled(-1).error()), "not positive");
}

}  // namespace
}  // namespace qv
