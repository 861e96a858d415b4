// The token endpoint's answer and its strict reader, and the readers of the message in an
// error answer of the hosted auth service and of a cloud function. Pure: no network.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_record.h"

namespace qv::cloud {

struct AuthUserMetadata {
  std::optional<std::string> nickname;
  std::optional<std::string> avatar_url;
  static constexpr auto json_record = json::record(
      {.name = "AuthUserMetadata"}, json::field("nickname", &AuthUserMetadata::nickname),
      json::field("avatar_url", &AuthUserMetadata::avatar_url));
};

struct AuthUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<AuthUserMetadata> user_metadata;
  static constexpr auto json_record =
      json::record({.name = "AuthUser"}, json::field("id", &AuthUser::id),
                   json::field("email", &AuthUser::email),
                   json::field("user_metadata", &AuthUser::user_metadata));
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<AuthUser> user;
  static constexpr auto json_record = json::record(
      {.name = "TokenResponse"}, json::field("access_token", &TokenResponse::access_token),
      json::field("refresh_token", &TokenResponse::refresh_token),
      json::field("expires_in", &TokenResponse::expires_in),
      json::field("expires_at", &TokenResponse::expires_at),
      json::field("user", &TokenResponse::user));
};

// The HTTP client's own words for a body that is not the expected JSON.
inline constexpr std::string_view kUndecodableBody = "error decoding response body";

// Reads a success answer's body: duplicates, missing required members, wrong types (3600.5 for
// an integer) and trailing text all fail with kUndecodableBody; the reader's reason is dropped.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body);

// "message", "msg" or "error_description" (the first that is a string) of a JSON object
// body, trimmed; nothing when blank or absent.
std::optional<std::string> auth_error_message(std::string_view body);

// The message of a function's error body: `error`.`message` (trimmed, blank = none) when the
// body is an object with such a string, else `auth_error_message`.
std::optional<std::string> function_error_message(std::string_view body);

// The `exp` claim (Unix seconds) of a JWT-shaped token: its second part read as base64url
// without padding, then as a JSON object. The signature is not ours to check. Nothing when the
// claim is missing or not an integer that fits 64 signed bits.
std::optional<std::int64_t> jwt_exp_claim(std::string_view token);

}  // namespace qv::cloud
