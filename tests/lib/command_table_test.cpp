/*
 * Walks every row of the command table to check names, order and modes, then looks names up with
 * find_command. A lookup yields an optional index into the same table, which is why the second
 * test can use the result directly as a subscript of command_table().
 */
#include "lib/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qv::lib {
namespace {

TEST(CommandTable, HoldsEveryNameOnceWithItsMode) {
  auto table = command_table();
  // 345 rows in total, so adding or dropping a command means changing this sum.
  ASSERT_EQ(table.size(), 284u + 61u);
  std::set<std::string_view> names;
  int inline_count = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& e = table[i];
    EXPECT_TRUE(names.insert(e.name).second) << "duplicate " << e.name;
    EXPECT_GE(e.name.size(), 4u);
    // The bounds are tight: "ping" has 4 characters and "project_canvas_title_from_first_prompt"
    // has 38.
    EXPECT_LE(e.name.size(), 38u);
    // The program's own commands first, then the plug-in calls.
    const bool own = i < kOwnCommandCount;
    EXPECT_EQ(e.area != CommandArea::Plugins, own) << e.name;
    if (own) {
      for (char c : e.name)
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
      if (e.mode == CommandMode::Inline) ++inline_count;
    } else {
      EXPECT_TRUE(e.name.starts_with("plugin:")) << e.name;
      EXPECT_EQ(std::count(e.name.begin(), e.name.end(), '|'), 1) << e.name;
    }
  }
  EXPECT_EQ(inline_count, 23);
  EXPECT_EQ(table.front().name, "ping");
  EXPECT_TRUE(names.contains("project_canvas_title_from_first_prompt"));
}

TEST(CommandTable, MatchesExactBytesOnly) {
  EXPECT_TRUE(find_command("ping").has_value());
  EXPECT_TRUE(find_command("agent_ds_workflow_feedback").has_value());
  // The last miss is the longest name plus an "s", 39 characters, so it catches a lookup that
  // compares only a prefix.
  for (std::string_view miss :
       {"Ping", "ping ", " ping", "pin", "", "pingx", "project_canvas_title_from_first_prompts"}) {
    EXPECT_FALSE(find_command(miss).has_value()) << "'" << miss << "'";
  }
  EXPECT_EQ(command_table()[*find_command("screenshot_image")].mode, CommandMode::Inline);
  EXPECT_EQ(command_table()[*find_command("list_assets")].mode, CommandMode::Spawned);
  EXPECT_TRUE(find_command("plugin:window|internal_toggle_maximize").has_value());
  EXPECT_FALSE(find_command("plugin:menu|new").has_value());
  EXPECT_FALSE(find_command("plugin:app|Version").has_value());
}

}  // namespace
}  // namespace qv::lib
