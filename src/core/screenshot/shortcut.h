// Global key combinations as the settings write them ("Control+Shift+KeyA", "F1"): parsing,
// equality and the check of the capture and paste pair.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core::screenshot {

enum Modifier : std::uint8_t {
  kAlt = 1,
  kControl = 2,
  kShift = 4,
  kSuper = 8,
};

// A set of modifiers and one key, named by its W3C keyboard event code ("KeyA", "F1").
struct Shortcut {
  std::uint8_t modifiers = 0;
  std::string code;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// Tokens split by "+", trimmed, in any case: modifiers first, then exactly one key (a W3C code or
// one of the short aliases such as UP, NUM0, NUMPLUS). Nothing when the text does not parse.
std::optional<Shortcut> parse_shortcut(std::string_view text);

// "Super+Control+Alt+Shift+KeyA": how a combination is named in messages.
std::string shortcut_text(const Shortcut& shortcut);

enum class ShortcutRole { kCapture, kPaste };

struct RoleShortcut {
  ShortcutRole role;
  Shortcut shortcut;
};

// Capture first, then paste, leaving out an empty (switched off) member. Fails with
// "快捷键格式无效" or "截图与贴图不能使用同一快捷键".
std::expected<std::vector<RoleShortcut>, std::string> validate_screenshot_shortcuts(
    std::string_view capture, std::string_view paste);

// The W3C codes the parser accepts, for the key tables of the platform layers.
const std::vector<std::string_view>& shortcut_codes();

}  // namespace qv::core::screenshot
