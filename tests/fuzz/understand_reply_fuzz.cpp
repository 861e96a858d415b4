// libFuzzer target for the reader of "understand-proxy" replies: the first byte picks the HTTP
// status, the rest is the body. Any bytes give a reply or a Cloud error, never a crash; a read
// reply always has an outcome, and an answer is never only white space.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "support/unicode.h"
#include "understanding/understand_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr long kStatuses[] = {200, 201, 299, 300, 403, 500, 199, 401};
  const long status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto reply = qv::understanding::read_understand_reply(status, body);
  if (!reply) {
    // A refusal carries the body's own message as it stands, an empty one included.
    const bool refused = status < 200 || status > 299;
    if (reply.error().kind() != qv::AppError::Kind::Cloud ||
        (reply.error().text().empty() && !refused)) {
      __builtin_trap();
    }
    return 0;
  }
  if (status < 200 || status > 299) __builtin_trap();
  const auto outcome = qv::understanding::understand_reply_outcome(*reply);
  if (const auto* text = std::get_if<std::string>(&outcome)) {
    if (qv::text::trim_white_space(*text).empty()) __builtin_trap();
  }
  if (const auto* error = std::get_if<qv::AppError>(&outcome)) {
    if (error->kind() != qv::AppError::Kind::Cloud) __builtin_trap();
  }
  return 0;
}
