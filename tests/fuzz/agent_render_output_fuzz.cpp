// libFuzzer target over downloaded artifact bytes: the type and header size check must never
// crash, whatever the bytes claim to be.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/agent_runs/render_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr const char* kMimes[] = {"image/png", "image/jpeg", "image/webp", "image/gif"};
  const char* mime = kMimes[data[0] & 3];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  (void)qv::core::agent_runs::read_render_output(mime, bytes, std::nullopt, std::nullopt);
  (void)qv::core::agent_runs::read_render_output(mime, bytes, 1024u, 767u);
  return 0;
}
