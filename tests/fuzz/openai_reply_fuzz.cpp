// libFuzzer target for the reader of the OpenAI images API's reply: any status and body bytes
// give pictures or one error text, never a crash; an error's text is valid UTF-8 and quotes at
// most 500 characters of the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/openai/openai_reply.h"
#include "support/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the status: 2xx mostly, anything else sometimes.
  const long status = data[0] < 200 ? 200 + data[1] % 100 : data[0] + data[1];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  std::size_t pictures = 0;
  auto r = qv::providers::openai::read_openai_images(status, body, [&](std::vector<uint8_t>) {
    ++pictures;
    return qv::Result<void>{};
  });
  if (!r) {
    const std::string& text = r.error().text();
    if (!qv::text::is_valid_utf8(text) || qv::text::scalar_count(text) > 600) __builtin_trap();
  }
  return 0;
}
