// The two global shortcuts: registered at start-up and whenever the user changes them, each
// press turned into the job of the role the settings give the key at that moment.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/screenshot/screenshot_state.h"
#include "core/screenshot/shortcut.h"

namespace qv::core::screenshot {

// The system's global keys (the X11 layer, or the test host's fake). Failure texts are the
// layer's own ("HotKey already registered: ...").
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual TextStatus add(const Shortcut& shortcut) = 0;
  virtual void remove(const Shortcut& shortcut) = 0;
  virtual bool has(const Shortcut& shortcut) = 0;
};

// The stored `screenshot_shortcuts`.
struct ShortcutTexts {
  std::string capture;
  std::string paste;
};

// "快捷键无法注册，可能已被其他程序占用：" + the layer's text on failure.
TextStatus register_screenshot_shortcut(GlobalShortcuts& keys, const Shortcut& shortcut);

// Registers the stored shortcuts in order, stopping at the first failure; any problem is kept
// in `shortcut_error`, nothing fails.
void register_stored_shortcuts(ScreenshotState& state, GlobalShortcuts& keys,
                               const ShortcutTexts& stored);

// The role of a press, with the settings as they are now; none when nothing is to be done
// (the settings page records a key in the focused main window, the stored value does not
// validate, the key is not one of them).
std::optional<ShortcutRole> shortcut_press_role(ScreenshotState& state, const Shortcut& pressed,
                                                const ShortcutTexts& stored,
                                                std::optional<bool> main_focused);

// Replaces the registered shortcuts by `next`: new ones registered first (undone on failure),
// then `save` writes the settings, then the old-only ones are unregistered. A stored value that
// does not validate counts as an empty list, so a valid value can always replace it.
TextStatus set_screenshot_shortcuts(ScreenshotState& state, GlobalShortcuts& keys,
                                    const ShortcutTexts& next, const ShortcutTexts& stored,
                                    const std::function<TextStatus()>& save);

}  // namespace qv::core::screenshot

namespace qv::core::screenshot {

// What the screenshot commands and the start-up step work with; setup makes one.
struct ScreenshotServices {
  ScreenshotEnv env;
  std::shared_ptr<GlobalShortcuts> keys;
};

}  // namespace qv::core::screenshot
