/*
 * Compares two ways of producing the same library view: text written straight from the rows, and
 * records built first and then serialized. The fixture fills a library with awkward rows, and the
 * tests require equal text for a range of filters and equal error messages for rows that cannot be
 * read. A change to one way therefore has to be matched in the other.
 */
#include <gtest/gtest.h>

#include "common/test_library.h"
#include "core/assets/library_view.h"
#include "support/app_error.h"

namespace qv::core::assets {
namespace {

// The view written from the rows against the records' writer, over rows holding what a record
// carries awkwardly: NULLs, reals stored as integers, infinities, escapes, Chinese, hidden rows,
// project members and a smart folder.
class LibraryViewText : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project("P");
    lib.exec(
        "INSERT INTO folders (id, name, kind) VALUES ('F', 'plain', 'folder'), "
        "('S', 'smart', 'smart')");
    lib.exec("UPDATE folders SET smart_query = 'ext:png' WHERE id = 'S'");
    // In a1 the name holds a quote, a backslash, a newline and a control character, and the
    // duration is the integer 2. In a3 the literal 9e999 is too large for a double, so SQLite
    // reads it as infinity. a4 is the hidden row.
    lib.exec(
        "INSERT INTO assets (id, name, ext, origin_path, store_path, thumb_path, size, width, "
        "height, duration, phash, colors, rating, source, source_url, folder_id, created_at, "
        "file_mtime, generation_session_id, reference_count, library_hidden) VALUES "
        "('a1', '引号\"与\\反斜杠' || char(10) || char(1), 'png', '/o/a1.png', '/s/a1.png', "
        "'/t/a1.jpg', 123, 640, 480, 2, 'ff00', '[\"#ffffff\"]', 5, 'import', 'https://x/y?z=1', "
        "'F', 300, 299, 'G1', 3, 0), "
        "('a2', 'plain', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0.1, NULL, NULL, NULL, NULL, "
        "NULL, NULL, 200, NULL, NULL, 0, 0), "
        "('a3', 'inf', 'mp4', NULL, NULL, NULL, -5, NULL, NULL, 9e999, NULL, NULL, NULL, NULL, "
        "NULL, 'F', 100, NULL, NULL, 0, 0), "
        "('a4', 'hidden', 'png', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, 'F', 400, NULL, NULL, 0, 1)");
    lib.add_member("P", "a1");
  }
  // A failed build is reported and gives a marker string, so the caller's comparison fails under
  // its label instead of reading a missing value.
  std::string expected(const LibraryViewFilter& filter) {
    auto view = build_library_view(lib.db(), filter);
    EXPECT_TRUE(view) << format_app_error(view.error());
    return view ? library_view_json(*view) : "<failed>";
  }

  qv::test::TestLibrary lib;
};

TEST_F(LibraryViewText, FolderViewsWrittenFromRowsMatchTheRecords) {
  const std::pair<const char*, LibraryViewFilter> cases[] = {
      {"whole library", {}},
      {"empty search", {.search = ""}},
      {"plain folder", {.folder_id = "F"}},
      {"smart folder", {.folder_id = "S"}},
      {"unknown folder", {.folder_id = "none"}},
      {"search", {.search = "plain"}},
      {"smart query", {.smart = "ext:png"}},
  };
  for (const auto& [label, filter] : cases) {
    auto text = library_view_text(lib.db(), filter);
    ASSERT_TRUE(text) << label << ": " << format_app_error(text.error());
    EXPECT_EQ(*text, expected(filter)) << label;
  }
  // Equality alone would also hold if both ways were wrong alike, so these lines pin the content.
  // The null can only be a3's infinity, since a4, whose duration is NULL, is hidden; 2.0 is a1's
  // integer.
  auto whole = library_view_text(lib.db(), {});
  EXPECT_NE(whole->find(R"("duration":null)"), std::string::npos);
  EXPECT_NE(whole->find(R"("duration":2.0)"), std::string::npos);
  EXPECT_EQ(whole->find(R"("id":"a4")"), std::string::npos);
}

TEST_F(LibraryViewText, ARowTheRecordsRefuseFailsTheSame) {
  // In turn: text that is not UTF-8, text in a number column, and a blob in a text column.
  const char* bad_rows[] = {
      "UPDATE assets SET name = CAST(x'ff41' AS TEXT) WHERE id = 'a2'",
      "UPDATE assets SET width = 'wide' WHERE id = 'a2'",
      "UPDATE assets SET source = x'00' WHERE id = 'a2'",
  };
  for (const char* sql : bad_rows) {
    // The savepoint confines each bad row to its own round, so a later statement meets just its
    // own damage. ROLLBACK TO undoes the change but leaves the savepoint open, so RELEASE has to
    // follow.
    lib.exec("SAVEPOINT bad");
    lib.exec(sql);
    auto text = library_view_text(lib.db(), {});
    auto view = build_library_view(lib.db(), {});
    ASSERT_FALSE(text) << sql;
    ASSERT_FALSE(view) << sql;
    EXPECT_EQ(format_app_error(text.error()), format_app_error(view.error())) << sql;
    lib.exec("ROLLBACK TO bad");
    lib.exec("RELEASE bad");
  }
}

}  // namespace
}  // namespace qv::core::assets
