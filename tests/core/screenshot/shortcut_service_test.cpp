/*
 * Checks how the capture and paste shortcuts are registered at start, changed later and mapped to
 * a role when a key is pressed. FakeKeys records registrations by their text, so a test can
 * compare the whole set after a call and make chosen combinations fail. ScreenshotState carries
 * the last registration problem and the recording flag between calls. SetFixture adds the stored
 * texts and a save step that can be made to fail, which shows what a change undoes at each stage.
 */
#include "core/screenshot/shortcut_service.h"

#include <gtest/gtest.h>

#include <set>

namespace qv::core::screenshot {
namespace {

// Global keys with a set of combinations another program holds.
class FakeKeys : public GlobalShortcuts {
 public:
  // Entries must be spelled the way shortcut_text writes them, or add will not find them.
  std::set<std::string> held_elsewhere;
  std::set<std::string> registered;
  // Counts attempts, refused ones included, so an unchanged count proves that add was not called.
  int adds = 0;
  TextStatus add(const Shortcut& s) override {
    ++adds;
    if (held_elsewhere.contains(shortcut_text(s))) {
      return std::unexpected("HotKey already registered: " + shortcut_text(s));
    }
    registered.insert(shortcut_text(s));
    return {};
  }
  void remove(const Shortcut& s) override { registered.erase(shortcut_text(s)); }
  bool has(const Shortcut& s) override { return registered.contains(shortcut_text(s)); }
};

// Returns a copy taken under the lock, so the caller can compare it after the lock is released.
std::optional<std::string> error_of(ScreenshotState& state) {
  std::lock_guard lock(state.shortcut_error_mu);
  return state.shortcut_error;
}

TEST(ScreenshotShortcutService, StartUpKeepsTheFirstProblem) {
  {
    ScreenshotState state;
    FakeKeys keys;
    register_stored_shortcuts(state, keys, {"F1", "F3"});
    EXPECT_EQ(keys.registered, (std::set<std::string>{"F1", "F3"}));
    EXPECT_FALSE(error_of(state));
  }
  {
    ScreenshotState state;
    FakeKeys keys;
    register_stored_shortcuts(state, keys, {"Ctrl+", "F3"});
    // F3 is valid and free, yet it is not registered either: one malformed text stops the whole
    // pair.
    EXPECT_TRUE(keys.registered.empty());
    EXPECT_EQ(error_of(state), "快捷键格式无效");
  }
  {
    ScreenshotState state;
    FakeKeys keys;
    keys.held_elsewhere = {"F1"};
    register_stored_shortcuts(state, keys, {"F1", "F3"});
    EXPECT_TRUE(keys.registered.empty());  // later ones are not tried
    EXPECT_EQ(error_of(state),
              "快捷键无法注册，可能已被其他程序占用：HotKey already registered: F1");
  }
}

// Starts each test with F1 and F3 registered. The members are initialised before the constructor
// body runs, so the registration there already sees the stored texts.
struct SetFixture {
  ScreenshotState state;
  FakeKeys keys;
  ShortcutTexts stored{"F1", "F3"};
  int saves = 0;
  std::optional<std::string> save_failure;
  SetFixture() { register_stored_shortcuts(state, keys, stored); }
  TextStatus set(ShortcutTexts next) {
    return set_screenshot_shortcuts(state, keys, next, stored, [&]() -> TextStatus {
      ++saves;
      // A failing save returns before stored is assigned, so stored holds only what a successful
      // save wrote.
      if (save_failure) return std::unexpected(*save_failure);
      stored = next;
      return {};
    });
  }
};

TEST(ScreenshotShortcutService, ChangeRegistersNewSavesThenDropsOld) {
  SetFixture f;
  ASSERT_TRUE(f.set({"Control+Shift+KeyA", "F3"}));
  EXPECT_EQ(f.keys.registered, (std::set<std::string>{"Control+Shift+KeyA", "F3"}));
  EXPECT_EQ(f.saves, 1);
  // Paste switched off: only the old paste key goes.
  ASSERT_TRUE(f.set({"Control+Shift+KeyA", ""}));
  EXPECT_EQ(f.keys.registered, (std::set<std::string>{"Control+Shift+KeyA"}));
  // Both off.
  ASSERT_TRUE(f.set({"", ""}));
  EXPECT_TRUE(f.keys.registered.empty());
}

TEST(ScreenshotShortcutService, SwapRegistersNothingAndOnlySaves) {
  SetFixture f;
  const int adds = f.keys.adds;
  ASSERT_TRUE(f.set({"F3", "F1"}));
  // The same two combinations stay in use, only with their roles exchanged, so there is nothing to
  // add or remove.
  EXPECT_EQ(f.keys.adds, adds);
  EXPECT_EQ(f.keys.registered, (std::set<std::string>{"F1", "F3"}));
  // The role comes from the settings at the press.
  EXPECT_EQ(shortcut_press_role(f.state, *parse_shortcut("F1"), f.stored, std::nullopt),
            ShortcutRole::kPaste);
}

TEST(ScreenshotShortcutService, RefusedRegistrationUndoesTheCallAndKeepsTheText) {
  SetFixture f;
  f.keys.held_elsewhere = {"Alt+KeyQ"};
  // F2 is free and F1 and F3 are already held, so the refusal of Alt+KeyQ must take back F2 alone.
  auto r = f.set({"F2", "Alt+KeyQ"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "快捷键无法注册，可能已被其他程序占用：HotKey already registered: Alt+KeyQ");
  EXPECT_EQ(error_of(f.state), r.error());
  EXPECT_EQ(f.keys.registered, (std::set<std::string>{"F1", "F3"}));  // F2 undone
  EXPECT_EQ(f.saves, 0);
  // A later success clears the text.
  ASSERT_TRUE(f.set({"F2", "F3"}));
  EXPECT_FALSE(error_of(f.state));
}

TEST(ScreenshotShortcutService, FailedSaveUndoesNewRegistrationsOnly) {
  SetFixture f;
  f.save_failure = "io: No space left on device";
  auto r = f.set({"F2", "F3"});
  EXPECT_EQ(r.error(), "io: No space left on device");
  EXPECT_EQ(f.keys.registered, (std::set<std::string>{"F1", "F3"}));
  // The keys themselves could be registered, so a save failure goes to the caller but is not kept
  // as a shortcut problem.
  EXPECT_FALSE(error_of(f.state));
  EXPECT_EQ(f.stored.capture, "F1");
}

TEST(ScreenshotShortcutService, InvalidNewValueChangesNothing) {
  SetFixture f;
  EXPECT_EQ(f.set({"KeyA+Ctrl", "F3"}).error(), "快捷键格式无效");
  // Both spellings parse to the same combination, so they clash although the texts differ.
  EXPECT_EQ(f.set({"Control+KeyA", "ctrl+keya"}).error(), "截图与贴图不能使用同一快捷键");
  EXPECT_EQ(f.saves, 0);
}

TEST(ScreenshotShortcutService, AnInvalidStoredValueCanBeReplaced) {
  ScreenshotState state;
  FakeKeys keys;
  ShortcutTexts stored{"Ctrl++", "F3"};
  register_stored_shortcuts(state, keys, stored);
  ASSERT_EQ(error_of(state), "快捷键格式无效");
  // Presses do nothing while the stored value does not validate.
  EXPECT_FALSE(shortcut_press_role(state, *parse_shortcut("F3"), stored, std::nullopt));
  // "恢复默认" gets the user out.
  auto r = set_screenshot_shortcuts(state, keys, {"F1", "F3"}, stored, [] { return TextStatus{}; });
  ASSERT_TRUE(r) << r.error();
  // Nothing was registered at start, so F3 has to be added now even though the stored texts
  // already named it.
  EXPECT_EQ(keys.registered, (std::set<std::string>{"F1", "F3"}));
  EXPECT_FALSE(error_of(state));
}

TEST(ScreenshotShortcutService, RecordingInTheFocusedMainWindowSuppressesPresses) {
  ScreenshotState state;
  const ShortcutTexts stored{"F1", "F3"};
  const auto f1 = *parse_shortcut("F1");
  state.shortcut_recording = true;
  // Recording holds back a press only when the last argument is true; false and nullopt both let
  // it through.
  EXPECT_FALSE(shortcut_press_role(state, f1, stored, true));
  EXPECT_EQ(shortcut_press_role(state, f1, stored, false), ShortcutRole::kCapture);
  EXPECT_EQ(shortcut_press_role(state, f1, stored, std::nullopt), ShortcutRole::kCapture);
  state.shortcut_recording = false;
  EXPECT_EQ(shortcut_press_role(state, f1, stored, true), ShortcutRole::kCapture);
  // F2 is neither stored shortcut, so it has no role even with recording off.
  EXPECT_FALSE(shortcut_press_role(state, *parse_shortcut("F2"), stored, false));
}

}  // namespace
}  // namespace qv::core::screenshot
