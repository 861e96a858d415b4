#include "lib/call_args_bound.h"

#include <cstring>

namespace qv::lib {

std::optional<std::string_view> refuse_call_args_size(std::size_t size) {
  if (size > kMaxCallArgsBytes) return kCallArgsTooLargeText;
  return std::nullopt;
}

std::size_t count_json_values(std::string_view text, std::size_t limit) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Every value but the first of its container follows a comma; the first follows the bracket.
  std::size_t values = 1;
  while (p < end && values <= limit) {
    const char c = *p++;
    if (c == ',' || c == '[' || c == '{') {
      ++values;
    } else if (c == '"') {
      // To the closing quote: the first one not escaped by an odd run of backslashes. Strings
      // are most of a large argument (data URLs, base64), so they are skipped with memchr.
      for (;;) {
        const void* q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (q == nullptr) return values;  // unterminated: the parser will say so
        const char* quote = static_cast<const char*>(q);
        std::size_t slashes = 0;
        for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++slashes;
        p = quote + 1;
        if (slashes % 2 == 0) break;
      }
    }
  }
  return values;
}

std::optional<std::string_view> refuse_call_args_text(std::string_view text) {
  if (auto refused = refuse_call_args_size(text.size())) return refused;
  if (count_json_values(text, kMaxCallArgsValues) > kMaxCallArgsValues) {
    return kCallArgsTooManyValuesText;
  }
  return std::nullopt;
}

}  // namespace qv::lib
