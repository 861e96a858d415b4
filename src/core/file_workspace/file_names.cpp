#include "core/file_workspace/file_names.h"

#include <array>

#include "support/unicode.h"

namespace qv::core::file_workspace {
namespace {

bool is_reserved_device_name(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto name : kPlain) {
    if (upper == name) return true;
  }
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

}  // namespace

std::string sanitize_file_name(std::string_view text, std::string_view fallback) {
  const std::string valid = text::to_valid_utf8_lossy(text);
  std::string replaced;
  replaced.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    // In valid UTF-8, 0xC2 followed by 0x80-0x9F is exactly U+0080-U+009F.
    if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      replaced += '_';
      ++i;
      continue;
    }
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '<':
      case '>':
      case '|':
      case '"':
        replaced += '_';
        continue;
      default:
        break;
    }
    replaced += (c < 0x20 || c == 0x7F) ? '_' : static_cast<char>(c);
  }

  std::string_view name = text::trim_white_space(replaced);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  if (name.empty()) return std::string(fallback);
  name = text::truncate_scalars(name, 64);

  std::string out(name);
  if (is_reserved_device_name(name.substr(0, name.find('.')))) {
    out += '_';
    out += text::truncate_scalars(fallback, 6);
  }
  return out;
}

}  // namespace qv::core::file_workspace
