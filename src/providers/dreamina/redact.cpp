/*
 * Replaces sensitive parts of CLI output with fixed markers, for plain text and for JSON.
 * redact_json_value walks a value recursively, sends object members through redact_sensitive_key
 * and strings through redact_text, which works line by line with redact_diagnostic_text.
 * Credential words hide a whole line, links hide one word, and sensitive keys hide a whole member
 * value.
 */
#include "providers/dreamina/redact.h"

#include <array>

#include "support/json_parse.h"
#include "support/unicode.h"

namespace qv::providers::dreamina {

namespace {

// Matched as substrings of the lowercased key, so "image_url" and "prompt_text" are hidden too.
// Entries must be lowercase to match.
constexpr std::array<std::string_view, 7> kSensitiveKeys = {
    "token", "secret", "password", "cookie", "authorization", "prompt", "url"};
constexpr std::array<std::string_view, 6> kCredentialWords = {
    "authorization", "bearer ", "access_token", "refresh_token", "cookie", "password"};

// Changes A to Z only; bytes of multi-byte UTF-8 characters lie outside that range and stay
// intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (haystack.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool has_link(std::string_view word) {
  return word.find("https://") != std::string_view::npos ||
         word.find("http://") != std::string_view::npos;
}

}  // namespace

std::string redact_diagnostic_text(std::string_view line) {
  if (contains_any(ascii_lower(line), kCredentialWords)) return kHiddenCredentialLine;
  std::string joined;
  std::string out;
  for (auto word : text::split_white_space(line)) {
    // `joined` keeps the original words beside `out`, so the second credential check sees the text
    // before links were replaced.
    if (!joined.empty()) {
      joined += ' ';
      out += ' ';
    }
    joined += word;
    out += has_link(word) ? std::string_view(kHiddenLink) : word;
  }
  // Joining with single spaces can form "bearer " out of "Bearer<TAB>...": check again.
  if (contains_any(ascii_lower(joined), kCredentialWords)) return kHiddenCredentialLine;
  return out;
}

std::vector<std::string_view> split_cli_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // A "\r" is dropped only before a "\n"; a last line without a line end keeps it.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string redact_text(std::string_view text) {
  std::string out;
  bool first = true;
  for (auto line : split_cli_lines(text)) {
    // The separator goes before every line but the first, so "a\n\nb" keeps its blank line while
    // "a\n" becomes "a".
    if (!first) out += '\n';
    first = false;
    out += redact_diagnostic_text(line);
  }
  return out;
}

nlohmann::json redact_sensitive_key(std::string_view key, const nlohmann::json& value) {
  // The key decides before the value is looked at, so an object or array under such a key is
  // replaced as a whole.
  if (contains_any(ascii_lower(key), kSensitiveKeys)) return kHiddenValue;
  return redact_json_value(value);
}

nlohmann::json redact_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      const auto start = text::trim_start_white_space(s);
      // Only text that opens like an object or array is tried as JSON, so a string such as "12"
      // stays a string. Text that fails to parse, such as "[note] done", falls through to line
      // redaction.
      if (start.starts_with('{') || start.starts_with('[')) {
        if (auto inner = json::parse_json(s)) return redact_json_value(*inner);
      }
      return redact_text(s);
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& v : value) out.push_back(redact_json_value(v));
      return out;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : value.items()) out[k] = redact_sensitive_key(k, v);
      return out;
    }
    default:
      // Numbers, booleans and null are copied unchanged.
      return value;
  }
}

}  // namespace qv::providers::dreamina
