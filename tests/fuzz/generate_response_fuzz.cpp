// libFuzzer target for the readers of the generation function's answers (outside input): the
// answer record, whose text that reads writes back to a text that reads to the same record, and
// the error body's message. Any text must read or be refused, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/cloud/generate_protocol.h"
#include "support/json_read.h"
#include "support/json_write.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cloud = qv::providers::cloud;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)cloud::error_body_message(text);
  auto first = cloud::read_generate_response(text);
  if (!first) return 0;
  auto written = qv::json::write_json_text(*first);
  if (!written) return 0;  // text that is not UTF-8 inside a string value
  auto second = cloud::read_generate_response(*written);
  if (!second) __builtin_trap();
  auto again = qv::json::write_json_text(*second);
  if (!again || *again != *written) __builtin_trap();
  return 0;
}
