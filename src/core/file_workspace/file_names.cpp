#include "core/file_workspace/file_names.h"

#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "support/unicode.h"

namespace qv::core::file_workspace {
namespace {

bool replaced_char(char32_t c) {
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
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

bool is_reserved_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (auto name : kPlain) {
    if (upper == name) return true;
  }
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

std::string sanitize_file_name(std::string_view text, std::string_view fallback) {
  const std::string valid = text::to_valid_utf8_lossy(text);
  std::string replaced;
  replaced.reserve(valid.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto length = static_cast<std::int32_t>(valid.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && replaced_char(static_cast<char32_t>(c))) {
      replaced.push_back('_');
    } else {
      replaced.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }

  std::string_view name = text::trim_white_space(replaced);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  if (name.empty()) return std::string(fallback);
  name = text::truncate_scalars(name, 64);

  const std::string_view stem = name.substr(0, name.find('.'));
  std::string out(name);
  if (is_reserved_device_name(stem)) {
    out += '_';
    out += text::truncate_scalars(fallback, 6);
  }
  return out;
}

}  // namespace qv::core::file_workspace
