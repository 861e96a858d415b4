// libFuzzer target for what the screenshot tool reads from outside: a shortcut text from the
// settings file, the data URL a page sends, and a bitmap another program put on the clipboard.
// Any bytes must give a value or an error text, never a crash or a read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/screenshot/image_codecs.h"
#include "core/screenshot/shortcut.h"

namespace shot = qv::core::screenshot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  // A small budget keeps a run's memory bounded; the checks are the same.
  constexpr std::uint64_t kBudget = 8u << 20;
  switch (data[0] % 4) {
    case 0: {
      auto s = shot::parse_shortcut(text);
      if (s && !shot::parse_shortcut(shot::shortcut_text(*s))) __builtin_trap();
      (void)shot::validate_screenshot_shortcuts(text, "F3");
      break;
    }
    case 1:
      (void)shot::decode_png_data_url(std::string(shot::kPngDataUrlPrefix) + std::string(text));
      break;
    case 2:
      (void)shot::decode_png_rgba(rest, kBudget);
      break;
    default: {
      auto img = shot::decode_clipboard_bmp(rest, kBudget);
      if (img && img->pixels.size() != std::size_t{img->width} * img->height * 4) __builtin_trap();
      break;
    }
  }
  return 0;
}
