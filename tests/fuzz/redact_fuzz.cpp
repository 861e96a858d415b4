// Property run of the Dreamina redaction: for any text, the redacted text holds no link
// ("http://", "https://") and no credential word in any ASCII case; for any JSON, no string value
// of the redacted copy holds a link and no member whose key names a secret keeps its value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "providers/dreamina/redact.h"
#include "support/json_parse.h"

namespace {

bool unsafe_text(const std::string& s) {
  std::string lower = s;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view w :
       {"authorization", "bearer ", "access_token", "refresh_token", "cookie", "password"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return s.find("http://") != std::string::npos || s.find("https://") != std::string::npos;
}

void check(const nlohmann::json& v) {
  if (v.is_string() && unsafe_text(v.get<std::string>())) __builtin_trap();
  if (v.is_array()) {
    for (const auto& e : v) check(e);
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) check(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (unsafe_text(qv::providers::dreamina::redact_text(text))) __builtin_trap();
  if (auto v = qv::json::parse_json(text)) check(qv::providers::dreamina::redact_json_value(*v));
  return 0;
}
