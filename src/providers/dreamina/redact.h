// Hiding what Dreamina CLI output may carry before it reaches a message, a report or the pages:
// links, lines with credentials, and JSON members that name secrets, prompts or links. Pure
// functions; they keep nothing and cannot fail.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qv::providers::dreamina {

inline constexpr char kHiddenValue[] = "[已隐藏]";
inline constexpr char kHiddenCredentialLine[] = "[认证信息已隐藏]";
inline constexpr char kHiddenLink[] = "[链接已隐藏]";

// The lines of CLI output: split at "\n", a "\r" before it dropped, no empty line after a final
// line end. Views into `text`.
std::vector<std::string_view> split_cli_lines(std::string_view text);

// One line: "[认证信息已隐藏]" when it carries a credential word (ASCII case folded), else its
// words (split at runs of Unicode white space) joined by single spaces, each word holding
// "https://" or "http://" replaced by "[链接已隐藏]".
std::string redact_diagnostic_text(std::string_view line);

// Every line (split at "\n", a "\r" before it dropped, no empty line after a final line end)
// through redact_diagnostic_text, joined with "\n".
std::string redact_text(std::string_view text);

// A copy with the values of members whose keys name a secret, a prompt or a link replaced by
// "[已隐藏]", strings redacted as text, and strings holding JSON replaced by that JSON redacted.
nlohmann::json redact_json_value(const nlohmann::json& value);

// One member: its value hidden when the key (ASCII case folded) names a sensitive word, else
// redacted.
nlohmann::json redact_sensitive_key(std::string_view key, const nlohmann::json& value);

}  // namespace qv::providers::dreamina
