// libFuzzer target for the URL parser and the ComfyUI endpoint rule: any text gets a verdict
// without a crash; a parsed URL's serialisation parses again to the same serialisation, and an
// accepted endpoint is accepted again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/comfy/endpoint.h"
#include "net/whatwg_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = qv::net::parse_whatwg_url(text)) {
    const auto href = url->href();
    auto again = qv::net::parse_whatwg_url(href);
    if (!again || again->href() != href) __builtin_trap();
  }
  if (auto endpoint = qv::core::comfy::check_comfy_endpoint(text)) {
    auto again = qv::core::comfy::check_comfy_endpoint(*endpoint);
    if (!again || *again != *endpoint) __builtin_trap();
  }
  return 0;
}
