/*
 * Turns shortcut text into a modifier mask plus one key code, and back into text with a fixed
 * modifier order. parse_shortcut cuts the text at each "+", normalises the token with trim and
 * upper, then offers it to modifier_of and, failing that, to key_code. The latter searches the
 * list behind shortcut_codes, so callers of that function see the same code names the parser
 * knows. validate_screenshot_shortcuts runs the parser over both roles and compares the parsed
 * results.
 */
#include "core/screenshot/shortcut.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qv::core::screenshot {
namespace {

// Changes ASCII letters only, whatever the locale; the bytes of a multi-byte character pass
// through untouched.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Returns a view into the caller's buffer, so the text must outlive the result. Blank input gives
// an empty view.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Expects an upper-case token and compares it whole. The combined names such as CMDORCTRL give
// kControl, while plain CMD gives kSuper.
std::optional<std::uint8_t> modifier_of(const std::string& token) {
  static const std::array<std::pair<std::string_view, std::uint8_t>, 13> kTable{{
      {"ALT", kAlt},
      {"OPTION", kAlt},
      {"CTRL", kControl},
      {"CONTROL", kControl},
      {"CMDORCTRL", kControl},
      {"CMDORCONTROL", kControl},
      {"COMMANDORCTRL", kControl},
      {"COMMANDORCONTROL", kControl},
      {"SHIFT", kShift},
      {"SUPER", kSuper},
      {"CMD", kSuper},
      {"COMMAND", kSuper},
      {"META", kSuper},
  }};
  for (const auto& [name, m] : kTable) {
    if (token == name) return m;
  }
  return std::nullopt;
}

std::vector<std::string_view> make_codes() {
  // The returned views point into these strings, so they are static to outlive the call. The views
  // are taken after the lambda has filled the vector, because growth while adding would move the
  // strings and leave earlier views dangling.
  static const std::vector<std::string> kOwned = [] {
    std::vector<std::string> v;
    for (char c = 'A'; c <= 'Z'; ++c) v.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) v.push_back(std::string("Digit") + c);
    for (int i = 1; i <= 24; ++i) v.push_back("F" + std::to_string(i));
    for (char c = '0'; c <= '9'; ++c) v.push_back(std::string("Numpad") + c);
    for (const char* s : {"Space",
                          "PrintScreen",
                          "Escape",
                          "Enter",
                          "Tab",
                          "Backspace",
                          "Delete",
                          "Insert",
                          "Home",
                          "End",
                          "PageUp",
                          "PageDown",
                          "ArrowUp",
                          "ArrowDown",
                          "ArrowLeft",
                          "ArrowRight",
                          "Minus",
                          "Equal",
                          "BracketLeft",
                          "BracketRight",
                          "Backslash",
                          "Semicolon",
                          "Quote",
                          "Backquote",
                          "Comma",
                          "Period",
                          "Slash",
                          "IntlBackslash",
                          "CapsLock",
                          "NumLock",
                          "ScrollLock",
                          "Pause",
                          "ContextMenu",
                          "NumpadAdd",
                          "NumpadSubtract",
                          "NumpadMultiply",
                          "NumpadDivide",
                          "NumpadDecimal",
                          "NumpadEnter",
                          "NumpadEqual",
                          "AudioVolumeUp",
                          "AudioVolumeDown",
                          "AudioVolumeMute",
                          "MediaPlayPause",
                          "MediaStop",
                          "MediaTrackNext",
                          "MediaTrackPrevious",
                          "MediaSelect",
                          "LaunchMail",
                          "Help"}) {
      v.emplace_back(s);
    }
    return v;
  }();
  return {kOwned.begin(), kOwned.end()};
}

// The key token (upper case) as its W3C code; the short aliases included.
std::optional<std::string> key_code(const std::string& token) {
  // The token is already upper case, so the codes are raised to match: "KEYA" finds "KeyA". A bare
  // "A" equals no entry and falls through to the single-character rules.
  for (auto code : shortcut_codes()) {
    if (upper(code) == token) return std::string(code);
  }
  if (token.size() == 1 && token[0] >= 'A' && token[0] <= 'Z') return "Key" + token;
  if (token.size() == 1 && token[0] >= '0' && token[0] <= '9') return "Digit" + token;
  // "NUM7" becomes "Numpad7". The length test comes first so that token[3] exists, and it leaves
  // "NUMADD" to the aliases.
  if (token.size() == 4 && token.starts_with("NUM") && token[3] >= '0' && token[3] <= '9') {
    return std::string("Numpad") + token[3];
  }
  // A literal "+" is a separator and never arrives as a token, so the word PLUS stands in for it;
  // it gives "Equal" without adding Shift.
  static const std::array<std::pair<std::string_view, std::string_view>, 22> kAliases{{
      {"UP", "ArrowUp"},
      {"DOWN", "ArrowDown"},
      {"LEFT", "ArrowLeft"},
      {"RIGHT", "ArrowRight"},
      {"ESC", "Escape"},
      {"RETURN", "Enter"},
      {"DEL", "Delete"},
      {"INS", "Insert"},
      {"PAGEUP", "PageUp"},
      {"PAGEDOWN", "PageDown"},
      {"PRINTSCREEN", "PrintScreen"},
      {"NUMPLUS", "NumpadAdd"},
      {"NUMADD", "NumpadAdd"},
      {"NUMSUB", "NumpadSubtract"},
      {"NUMMINUS", "NumpadSubtract"},
      {"NUMMULT", "NumpadMultiply"},
      {"NUMDIV", "NumpadDivide"},
      {"NUMDEC", "NumpadDecimal"},
      {"NUMENTER", "NumpadEnter"},
      {"PLUS", "Equal"},
      {"VOLUMEUP", "AudioVolumeUp"},
      {"VOLUMEDOWN", "AudioVolumeDown"},
  }};
  for (const auto& [alias, code] : kAliases) {
    if (token == alias) return std::string(code);
  }
  return std::nullopt;
}

}  // namespace

// Built once on the first call; later calls share the same vector.
const std::vector<std::string_view>& shortcut_codes() {
  static const std::vector<std::string_view> kCodes = make_codes();
  return kCodes;
}

// For example " ctrl + Shift+a" gives the tokens CTRL, SHIFT and A, hence modifiers 2 | 4 = 6 and
// code "KeyA".
std::optional<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut out;
  bool have_key = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    const std::string token =
        upper(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    // Rejects empty text, a doubled or trailing "+", and anything after the key, so "A+Shift"
    // fails although "Shift+A" parses.
    if (token.empty() || have_key) return std::nullopt;
    if (auto m = modifier_of(token)) {
      // A repeated modifier sets the same bit again, so "Ctrl+Control+A" equals "Ctrl+A".
      out.modifiers |= *m;
    } else {
      auto code = key_code(token);
      if (!code) return std::nullopt;
      out.code = std::move(*code);
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    // May equal the text's length after a trailing "+"; substr allows that and yields the empty
    // token rejected above.
    start = plus + 1;
  }
  // Modifiers alone, as in "Ctrl+Shift", are no shortcut.
  if (!have_key) return std::nullopt;
  return out;
}

// The modifier words are ones modifier_of accepts, so the text of a parsed shortcut parses back to
// an equal one.
std::string shortcut_text(const Shortcut& s) {
  std::string out;
  if (s.modifiers & kSuper) out += "Super+";
  if (s.modifiers & kControl) out += "Control+";
  if (s.modifiers & kAlt) out += "Alt+";
  if (s.modifiers & kShift) out += "Shift+";
  return out + s.code;
}

std::expected<std::vector<RoleShortcut>, std::string> validate_screenshot_shortcuts(
    std::string_view capture, std::string_view paste) {
  std::vector<RoleShortcut> list;
  for (auto [role, text] :
       {std::pair{ShortcutRole::kCapture, capture}, std::pair{ShortcutRole::kPaste, paste}}) {
    // Tested before trimming: a text of blanks is not switched off but fails in the parser. Two
    // empty texts succeed with an empty list.
    if (text.empty()) continue;
    auto parsed = parse_shortcut(text);
    if (!parsed) return std::unexpected(std::string("快捷键格式无效"));
    // Compares parsed values rather than spelling, so "Ctrl+A" clashes with "control+KeyA".
    if (std::ranges::any_of(list, [&](const auto& e) { return e.shortcut == *parsed; })) {
      return std::unexpected(std::string("截图与贴图不能使用同一快捷键"));
    }
    list.push_back({role, std::move(*parsed)});
  }
  return list;
}

}  // namespace qv::core::screenshot
