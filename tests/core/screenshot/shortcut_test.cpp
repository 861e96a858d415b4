/*
 * Checks how shortcut texts are parsed, validated as a capture and paste pair, and written back as
 * text. Parsing reduces different spellings to a set of modifier bits and one key code, and the
 * other two steps build on that form: twins are found by meaning rather than by spelling, and the
 * written text has one fixed order.
 */
#include "core/screenshot/shortcut.h"

#include <gtest/gtest.h>

namespace qv::core::screenshot {
namespace {

TEST(ScreenshotShortcut, ParsesWhatTheSettingsPageWritesAndEquivalentSpellings) {
  struct Case {
    const char* text;
    std::uint8_t mods;
    const char* code;
  } cases[] = {
      {"F1", 0, "F1"},
      {"Control+Shift+KeyA", kControl | kShift, "KeyA"},
      {"ctrl + shift + keya", kControl | kShift, "KeyA"},
      {"Shift+Ctrl+KeyA", kControl | kShift, "KeyA"},
      {"Super+Alt+Digit1", kSuper | kAlt, "Digit1"},
      {"CmdOrCtrl+Space", kControl, "Space"},
      {"option+PrintScreen", kAlt, "PrintScreen"},
      {"command+up", kSuper, "ArrowUp"},
      {"NUM5", 0, "Numpad5"},
      {"numplus", 0, "NumpadAdd"},
      {"Alt+F24", kAlt, "F24"},
  };
  for (const auto& c : cases) {
    auto s = parse_shortcut(c.text);
    ASSERT_TRUE(s) << c.text;
    // Modifiers are combined as bits, so Shift+Ctrl and Control+Shift compare equal.
    EXPECT_EQ(s->modifiers, c.mods) << c.text;
    EXPECT_EQ(s->code, c.code) << c.text;
  }
}

// The texts have an empty part, no key, a key before its modifier, two keys or an unknown name. In
// the last one only a space stands before the plus, which counts as empty.
TEST(ScreenshotShortcut, RefusesMalformedTexts) {
  for (const char* text : {"", "+", "Ctrl+", "+F1", "Ctrl++KeyA", "KeyA+Ctrl", "Ctrl+KeyA+KeyB",
                           "Ctrl", "Ctrl+Shift", "Ctrl+Hyper", "F25", "KeyAA", " + F1"}) {
    EXPECT_FALSE(parse_shortcut(text)) << "'" << text << "'";
  }
}

TEST(ScreenshotShortcut, ValidationKeepsOrderSkipsEmptyAndRefusesTwins) {
  auto both = validate_screenshot_shortcuts("F1", "F3");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].role, ShortcutRole::kCapture);
  EXPECT_EQ((*both)[1].shortcut.code, "F3");

  auto paste_only = validate_screenshot_shortcuts("", "Alt+KeyV");
  ASSERT_TRUE(paste_only);
  // An empty text leaves its entry out, so an entry's position does not tell its role; the role
  // field does.
  ASSERT_EQ(paste_only->size(), 1u);
  EXPECT_EQ((*paste_only)[0].role, ShortcutRole::kPaste);
  EXPECT_TRUE(validate_screenshot_shortcuts("", "")->empty());

  EXPECT_EQ(validate_screenshot_shortcuts("Control+KeyA", "ctrl+keya").error(),
            "截图与贴图不能使用同一快捷键");
  // A malformed capture wins over a twin: members are taken in order.
  EXPECT_EQ(validate_screenshot_shortcuts("Ctrl+", "Ctrl+").error(), "快捷键格式无效");
  EXPECT_EQ(validate_screenshot_shortcuts("F1", "KeyA+Ctrl").error(), "快捷键格式无效");
}

// The input order is shift, ctrl, alt, super, and the output order differs, so the order is not
// copied from the input.
TEST(ScreenshotShortcut, TextNamesModifiersAndKey) {
  EXPECT_EQ(shortcut_text(*parse_shortcut("shift+ctrl+alt+super+keyq")),
            "Super+Control+Alt+Shift+KeyQ");
}

}  // namespace
}  // namespace qv::core::screenshot
