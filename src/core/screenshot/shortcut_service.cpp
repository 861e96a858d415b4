/*
 * Keeps the system's registered keys in step with the stored capture and paste texts. Registration
 * deals in keys alone; the role is looked up from the stored texts at each press by
 * shortcut_press_role. Start-up and later changes both report through shortcut_error, guarded by
 * its mutex.
 */
#include "core/screenshot/shortcut_service.h"

#include <algorithm>

namespace qv::core::screenshot {

TextStatus register_screenshot_shortcut(GlobalShortcuts& keys, const Shortcut& shortcut) {
  if (auto r = keys.add(shortcut); !r) {
    return std::unexpected("快捷键无法注册，可能已被其他程序占用：" + r.error());
  }
  return {};
}

void register_stored_shortcuts(ScreenshotState& state, GlobalShortcuts& keys,
                               const ShortcutTexts& stored) {
  std::optional<std::string> failure;
  auto list = validate_screenshot_shortcuts(stored.capture, stored.paste);
  if (!list) {
    failure = list.error();
  } else {
    for (const auto& entry : *list) {
      if (auto r = register_screenshot_shortcut(keys, entry.shortcut); !r) {
        failure = r.error();
        // Shortcuts registered before the failing one stay registered.
        break;
      }
    }
  }
  if (failure) {
    std::lock_guard lock(state.shortcut_error_mu);
    state.shortcut_error = std::move(failure);
  }
}

std::optional<ShortcutRole> shortcut_press_role(ScreenshotState& state, const Shortcut& pressed,
                                                const ShortcutTexts& stored,
                                                std::optional<bool> main_focused) {
  // Unknown focus counts as not focused, so the press is still acted on while recording.
  if (state.shortcut_recording.load() && main_focused.value_or(false)) return std::nullopt;
  auto list = validate_screenshot_shortcuts(stored.capture, stored.paste);
  if (!list) return std::nullopt;
  for (const auto& entry : *list) {
    if (entry.shortcut == pressed) return entry.role;
  }
  return std::nullopt;
}

TextStatus set_screenshot_shortcuts(ScreenshotState& state, GlobalShortcuts& keys,
                                    const ShortcutTexts& next, const ShortcutTexts& stored,
                                    const std::function<TextStatus()>& save) {
  auto wanted = validate_screenshot_shortcuts(next.capture, next.paste);
  if (!wanted) return std::unexpected(wanted.error());
  // Held to the end so that two changes cannot interleave. The mutex is not recursive: `save` must
  // not lock it again.
  std::lock_guard lock(state.shortcut_error_mu);
  // Nothing of an invalid stored value was registered: it is replaced as if empty, or the user
  // could never leave it (not even with "恢复默认").
  auto old = validate_screenshot_shortcuts(stored.capture, stored.paste)
                 .value_or(std::vector<RoleShortcut>{});
  std::vector<Shortcut> added;
  auto undo = [&] {
    for (const auto& s : added) keys.remove(s);
  };
  for (const auto& entry : *wanted) {
    // A key already held is neither added nor listed for undo. Swapping F1 and F3 between the
    // roles therefore registers and removes nothing; the saved texts alone change.
    if (keys.has(entry.shortcut)) continue;
    if (auto r = register_screenshot_shortcut(keys, entry.shortcut); !r) {
      undo();
      state.shortcut_error = r.error();
      return r;
    }
    added.push_back(entry.shortcut);
  }
  if (auto r = save(); !r) {
    undo();
    return r;
  }
  // Removal waits until the save has succeeded, so a failure before this leaves the old keys
  // working. It may also name a key whose start-up registration failed, which `remove` has to
  // tolerate.
  for (const auto& entry : old) {
    const bool kept = std::ranges::any_of(
        *wanted, [&](const RoleShortcut& w) { return w.shortcut == entry.shortcut; });
    if (!kept) keys.remove(entry.shortcut);
  }
  state.shortcut_error.reset();
  return {};
}

}  // namespace qv::core::screenshot
