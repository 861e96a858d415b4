/*
 * Keeps event names in one place: the rows must match kAllEvents one for one, and a scan of the
 * source tree fails on any quoted event name outside core/events.h.
 */
#include "lib/event_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/build_paths.h"

namespace qv::lib {
namespace {

TEST(EventTableTest, OneRowPerEventWithDistinctNames) {
  const auto rows = event_table();
  // Has to be an ASSERT, since the loop uses the row index to read kAllEvents.
  ASSERT_EQ(rows.size(), core::events::kAllEvents.size());
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].event.name, core::events::kAllEvents[i].name) << i;
    EXPECT_TRUE(names.insert(rows[i].event.name).second) << rows[i].event.name << " twice";
  }
}

// Event names are spelled once, in core/events.h: an emit that spells its own name would be
// invisible to the pages' generated listeners.
TEST(EventTableTest, NoSourceSpellsAnEventName) {
  const std::filesystem::path src = std::filesystem::path(QV_SOURCE_DIR) / "src";
  const auto table = std::filesystem::weakly_canonical(src / "core" / "events.h");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    // Both paths are made canonical first, so a link or ".." in the source path cannot hide the
    // match.
    if (std::filesystem::weakly_canonical(entry.path()) == table) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const auto first = line.find_first_not_of(' ');
      // Skips lines that are wholly comments; a comment after code is still searched.
      if (first != std::string::npos && line.compare(first, 2, "//") == 0) continue;
      for (const auto& event : core::events::kAllEvents) {
        // The quotes are part of the search, so a name inside a longer string does not count.
        const std::string literal = "\"" + std::string(event.name) + "\"";
        EXPECT_EQ(line.find(literal), std::string::npos)
            << entry.path().string() << ":" << number << " spells " << event.name;
      }
    }
  }
}

}  // namespace
}  // namespace qv::lib
