// libFuzzer target for the reading of a naming model's answer: any bytes give a name of 1 to 8
// characters without surrounding white space, or none, and a trimmed description; never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/records/auto_name_reply.h"
#include "support/unicode.h"

namespace {

bool trimmed(std::string_view s) { return qv::text::trim_white_space(s).size() == s.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::core::records;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto line = parse_auto_name_reply(text);
  if (line &&
      (line->empty() || qv::text::scalar_count(*line) > kMaxAutoNameChars || !trimmed(*line))) {
    __builtin_trap();
  }
  const std::string cleaned = cut_category_block(text);
  if (!trimmed(cleaned) || cleaned.size() > text.size()) __builtin_trap();
  const auto reply = split_auto_name_reply(cleaned);
  if (!trimmed(reply.description)) __builtin_trap();
  if (reply.name && (reply.name->empty() || !trimmed(*reply.name))) __builtin_trap();
  // A one-line answer names itself and describes nothing.
  if (cleaned.find('\n') == std::string::npos &&
      (!reply.description.empty() || reply.name != parse_auto_name_reply(cleaned))) {
    __builtin_trap();
  }
  (void)resolve_naming_instruction(text);
  (void)text_naming_message(text);
  return 0;
}
