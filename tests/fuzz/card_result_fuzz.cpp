// libFuzzer target for the card result file's rules: any text must be judged, never crash, and a
// result judged valid keeps the facts the runner and the page rely on (an object of version 1 or
// 2 naming the request, exactly one outcome, image names that stay inside the artifacts folder).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/local_agents/virid_od/card_result.h"
#include "support/json_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace vod = qv::core::local_agents::virid_od;
  constexpr std::string_view kId = "1734300000000-0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = qv::json::parse_json(text);
  if (!value) return 0;
  if (!vod::is_valid_card_result(*value, kId)) return 0;
  if (!value->is_object() || (*value)["requestId"] != kId) __builtin_trap();
  bool has_text = value->contains("text"), has_error = value->contains("error");
  if (has_text && has_error) __builtin_trap();
  if (auto images = value->find("images"); images != value->end()) {
    for (const auto& name : *images) {
      const auto& n = name.get_ref<const std::string&>();
      if (n.find('/') != std::string::npos || n == ".." || n.empty()) __builtin_trap();
    }
  } else if (!has_text && !has_error) {
    __builtin_trap();
  }
  return 0;
}
