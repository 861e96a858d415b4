// libFuzzer target for the readers of the hosted auth service's answers: the token answer (a
// text that reads writes back to a text that reads to the same record), the error-message
// readers and the `exp` claim of an access token, taken both from the text as it stands and
// from the text as a token's payload. Any text must read or be refused, never crash.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/token_response.h"
#include "support/json_read.h"
#include "support/json_write.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qv::cloud::auth_error_message(text);
  (void)qv::cloud::function_error_message(text);
  (void)qv::cloud::jwt_exp_claim(text);
  std::string payload(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                      '\0');
  sodium_bin2base64(payload.data(), payload.size(), data, size,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  payload.resize(payload.find('\0'));
  (void)qv::cloud::jwt_exp_claim("eyJhbGciOiJIUzI1NiJ9." + payload + ".sig");
  auto first = qv::cloud::parse_token_response(text);
  if (!first) return 0;
  auto written = qv::json::write_json_text(*first);
  if (!written) return 0;  // text that is not UTF-8 inside a string value
  auto second = qv::cloud::parse_token_response(*written);
  if (!second) __builtin_trap();
  auto again = qv::json::write_json_text(*second);
  if (!again || *again != *written) __builtin_trap();
  return 0;
}
