// libFuzzer target for the readers of ComfyUI Desktop's installation entries: launch flags,
// ports and the launch-order sort over arbitrary JSON, never a crash, and kept flags that are
// kept again when read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/comfy/discovery.h"
#include "support/json_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace comfy = qv::core::comfy;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto flags = comfy::comfy_launch_flags(text);
  std::string joined;
  for (const auto& f : flags) joined += f + " ";
  if (comfy::comfy_launch_flags(joined) != flags) __builtin_trap();
  auto value = qv::json::parse_json(text);
  if (!value) return 0;
  auto sorted = comfy::sort_comfy_installations(*value);
  if (value->is_array() && sorted.size() != value->size()) __builtin_trap();
  for (const auto& entry : sorted) (void)comfy::comfy_entry_port(entry);
  (void)comfy::comfy_entry_port(*value);
  return 0;
}
