/*
 * Turns a typed name into a file name in fixed steps: replace forbidden characters, trim the ends,
 * cut the length, then look for a reserved device name. The device check comes last so that it
 * sees the name as trimmed and cut.
 */
#include "core/file_workspace/file_names.h"

#include <array>

#include "support/unicode.h"

namespace qv::core::file_workspace {
namespace {

// Counted in Unicode scalars, not bytes: 64 Chinese characters of three bytes each make 192 bytes.
constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kFallbackSuffixChars = 6;

bool is_reserved_device_name(std::string_view base) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  std::string upper(base);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (auto n : kPlain) {
    if (upper == n) return true;
  }
  // Exactly four characters with a digit from 1 to 9, so COM1 matches while COM0 and COM10 do not.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

std::string sanitize_file_name(std::string_view name, std::string_view fallback) {
  std::string replaced;
  replaced.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F ||
        std::string_view("/\\:*?<>|\"").find(static_cast<char>(c)) != std::string_view::npos) {
      replaced.push_back('_');
    } else if (c == 0xC2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      replaced.push_back('_');  // a C1 control character, two bytes in UTF-8
      // Skips the second byte, so the pair becomes one "_" and no stray continuation byte is left.
      ++i;
    } else {
      replaced.push_back(static_cast<char>(c));
    }
  }
  std::string_view trimmed = text::trim_white_space(replaced);
  // Dots and spaces may alternate, so both are tested each round: "a. ." ends as "a".
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.empty()) return std::string(fallback);
  std::string out(text::truncate_scalars(trimmed, kMaxNameChars));
  // Without a dot, find gives npos and substr takes the whole name.
  if (is_reserved_device_name(std::string_view(out).substr(0, out.find('.')))) {
    out += "_";
    out += text::truncate_scalars(fallback, kFallbackSuffixChars);
  }
  return out;
}

}  // namespace qv::core::file_workspace
