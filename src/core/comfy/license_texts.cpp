/*
 * Exposes the licence texts embedded by the build as a table of file names and contents. Each text
 * comes as a pair of begin and end symbols, which between turns into a view without copying.
 */
#include "core/comfy/license_texts.h"

#include <cstddef>

// The texts live as files in licenses/ beside this source; the build carries their bytes.
extern "C" {
// C linkage keeps the symbol names unmangled so that they match the embedded data. The macro is
// defined again below, where the same names yield views instead of declarations.
#define QV_TEXT(name) extern const char name##_begin[], name##_end[];
QV_TEXT(qv_comfy_minimax_license)
QV_TEXT(qv_comfy_notice)
QV_TEXT(qv_comfy_qwen_license)
QV_TEXT(qv_comfy_comfyui_license)
QV_TEXT(qv_comfy_minimax_card)
QV_TEXT(qv_comfy_lightx2v_card)
QV_TEXT(qv_comfy_sources)
#undef QV_TEXT
}

namespace qv::core::comfy {
namespace {

// `end` is one past the last byte, so the length needs no terminating zero; do not treat the
// content as a C string.
std::string_view between(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::span<const LicenseText> comfy_license_texts() {
#define QV_TEXT(name) between(name##_begin, name##_end)
  static const LicenseText kTexts[] = {
      {"MiniMax-H3-LICENSE.txt", QV_TEXT(qv_comfy_minimax_license)},
      {"NOTICE.txt", QV_TEXT(qv_comfy_notice)},
      {"Qwen3-VL-LICENSE.txt", QV_TEXT(qv_comfy_qwen_license)},
      {"ComfyUI-v0.42.1-LICENSE.txt", QV_TEXT(qv_comfy_comfyui_license)},
      {"Comfy-Org-MiniMax-H3-README.md", QV_TEXT(qv_comfy_minimax_card)},
      {"LightX2V-README.md", QV_TEXT(qv_comfy_lightx2v_card)},
      {"sources.json", QV_TEXT(qv_comfy_sources)},
  };
#undef QV_TEXT
  return kTexts;
}

}  // namespace qv::core::comfy
