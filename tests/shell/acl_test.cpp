/*
 * Pins down which plug-in commands each kind of window may call. The tests build the table with
 * CommandAcl::resolved() and ask allows() with a command, a window label and a flag that is false
 * for remote pages. One test walks the table itself to count its entries, and the last checks the
 * refusal text and the label patterns on their own.
 */
#include "shell/acl.h"

#include <gtest/gtest.h>

namespace qv::shell {
namespace {

TEST(AclTest, GrantsPerWindowKind) {
  const auto acl = CommandAcl::resolved();
  // Expected answers for the label main, a snip- label and a pin- label. Command names are
  // case-sensitive: dialog|open is granted to main, dialog|Open to nobody.
  struct Case {
    const char* command;
    bool main, snip, pin;
  } cases[] = {
      // main window only
      {"plugin:dialog|open", true, false, false},
      {"plugin:dialog|save", true, false, false},
      {"plugin:dialog|message", true, false, false},
      {"plugin:updater|check", true, false, false},
      {"plugin:process|restart", true, false, false},
      {"plugin:shell|open", true, false, false},
      {"plugin:deep-link|get_current", true, false, false},
      {"plugin:fs|read_file", true, false, false},
      {"plugin:fs|scope-app-recursive", true, false, false},
      {"plugin:window|minimize", true, false, false},
      {"plugin:window|toggle_maximize", true, false, false},
      // screenshot windows only
      {"plugin:window|set_size", false, true, true},
      {"plugin:window|set_focus", false, true, true},
      {"plugin:window|show", false, true, true},
      {"plugin:window|set_cursor_position", false, true, true},
      // every window
      {"plugin:window|close", true, true, true},
      {"plugin:window|start_dragging", true, true, true},
      {"plugin:window|cursor_position", true, true, true},
      {"plugin:event|listen", true, true, true},
      {"plugin:event|emit_to", true, true, true},
      {"plugin:app|version", true, true, true},
      {"plugin:menu|popup", true, true, true},
      // nobody, although the plug-ins define them
      {"plugin:global-shortcut|register", false, false, false},
      {"plugin:process|exit", false, false, false},
      {"plugin:fs|write_file", false, false, false},
      {"plugin:fs|remove", false, false, false},
      {"plugin:shell|execute", false, false, false},
      {"plugin:app|set_app_theme", false, false, false},
      {"plugin:window|hide", false, false, false},
      {"plugin:window|set_position", false, false, false},
      {"plugin:window|set_always_on_top", false, false, false},
      {"plugin:window|create", false, false, false},
      {"plugin:deep-link|register", false, false, false},
      {"plugin:dialog|Open", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acl.allows(c.command, "main", true), c.main) << c.command;
    EXPECT_EQ(acl.allows(c.command, "snip-0", true), c.snip) << c.command;
    EXPECT_EQ(acl.allows(c.command, "pin-01HZX3Y4Q5R6S7T8V9W0XYZABC", true), c.pin) << c.command;
  }
}

TEST(AclTest, LabelsThatOnlyLookLikeScreenshotWindowsGetNothing) {
  const auto acl = CommandAcl::resolved();
  // Both commands are open to main, snip- and pin- windows, so a refusal here comes from the label
  // alone: snip0 lacks the dash, Main differs in case, main2 has a character too many.
  for (const char* label : {"snip0", "pin0", "pinned", "snipe-1", "Main", "main2", "", "source"}) {
    EXPECT_FALSE(acl.allows("plugin:window|close", label, true)) << label;
    EXPECT_FALSE(acl.allows("plugin:app|version", label, true)) << label;
  }
  // Nothing need follow the dash: the bare prefix is already a matching label.
  EXPECT_TRUE(acl.allows("plugin:window|close", "snip-", true));
  EXPECT_TRUE(acl.allows("plugin:window|close", "pin-", true));
}

TEST(AclTest, RemotePagesGetNoPluginCommand) {
  const auto acl = CommandAcl::resolved();
  // Takes the keys from the table itself, so a command granted later is covered without being
  // listed here.
  for (const auto& [key, grants] : acl.allowed()) {
    EXPECT_FALSE(acl.allows(key, "main", false)) << key;
    EXPECT_FALSE(acl.allows(key, "snip-1", false)) << key;
  }
}

TEST(AclTest, TableShape) {
  const auto acl = CommandAcl::resolved();
  std::size_t shared = 0, main_only = 0, screenshot_only = 0;
  for (const auto& [key, grants] : acl.allowed()) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // Two grants mean that both capabilities hold the command, with main-window expected first;
    // the other branches go by the capability of the first grant.
    if (grants.size() == 2) {
      ++shared;
      EXPECT_EQ(grants[0].capability, "main-window") << key;
      EXPECT_EQ(grants[1].capability, "screenshot-windows") << key;
    } else if (grants[0].capability == "main-window") {
      ++main_only;
    } else {
      ++screenshot_only;
    }
  }
  // Each key lands in exactly one counter, so the three add up to the total: 94 + 21 + 4 = 119. A
  // new key changes the total and one counter; a second grant for an existing key moves it to
  // shared and leaves the total alone.
  EXPECT_EQ(acl.allowed().size(), 119u);
  EXPECT_EQ(shared, 94u);
  EXPECT_EQ(main_only, 21u);
  EXPECT_EQ(screenshot_only, 4u);
}

TEST(AclTest, RefusalTextAndPatterns) {
  EXPECT_EQ(acl_refusal_text("plugin:dialog|open"),
            "Command plugin:dialog|open not allowed by ACL");
  // A star stands for any run of characters, the empty one included, and the pattern must fit the
  // whole label. So a*b*c takes aXbYc, with X and Y under the stars, but not aXbY, which has no c
  // at its end.
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {
      {"main", "main", true},     {"main", "mainx", false},   {"pin-*", "pin-", true},
      {"pin-*", "pin-abc", true}, {"pin-*", "xpin-a", false}, {"*", "", true},
      {"a*b*c", "aXbYc", true},   {"a*b*c", "aXbY", false},   {"snip-*", "snip", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label_pattern_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
  }
}

}  // namespace
}  // namespace qv::shell
