// The hosted backend's token endpoint: a login code (with its PKCE verifier) or a refresh token
// exchanged for a session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_config.h"
#include "cloud/token_response.h"
#include "support/app_error.h"

namespace qv::cloud {

struct TokenFailure {
  AppError error;
  // The server refused the refresh token itself: it must be forgotten.
  bool rejected = false;
};

// POST base + "/auth/v1/token?grant_type=" + grant with `body` as JSON (keys sorted) and the
// `apikey` header. Failures carry the Cloud texts of the hosted auth service's answers.
boost::asio::awaitable<std::expected<TokenResponse, TokenFailure>> request_auth_token(
    const CloudClient& cloud, std::string grant, nlohmann::json body);

// "（HTTP " texts: the base, "（HTTP ", the status with its phrase, "：" + message when there
// is one, "）".
std::string http_failure_text(std::string_view base, long status,
                              const std::optional<std::string>& message);

}  // namespace qv::cloud
