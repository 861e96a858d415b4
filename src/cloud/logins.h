// Signing in: the e-mail magic link (PKCE) and the WeChat QR code, both finished by a
// `quorvelle://` deep link that `run_auth_callback` checks against the pending login.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cloud/auth_client.h"
#include "cloud/callback_link.h"
#include "support/app_error.h"

namespace qv::cloud {

// The PKCE challenge of `verifier`: base64url (no padding) of its SHA-256.
std::string pkce_challenge(std::string_view verifier);

// Mails a sign-in link to `email` (trimmed); the login is pending from before the request.
boost::asio::awaitable<Result<void>> start_email_login(AuthClient& auth, std::string email);

// The QR-connect page's address (as the answer gave it); the login is pending from before the
// request.
boost::asio::awaitable<Result<std::string>> start_wechat_login(AuthClient& auth);

// Sends one event to every window; the payload is a JSON text (kept in its own member order).
using EventSink = std::function<void(std::string_view event, const std::string& payload_json)>;

// Finishes a login from its deep link and announces the outcome: "cloud://auth-changed" with
// the snapshot, or "cloud://auth-error" with the failure's text. `auth` null: the account is not
// set up yet.
boost::asio::awaitable<void> run_auth_callback(std::shared_ptr<AuthClient> auth, std::string url,
                                               CallbackKind kind, EventSink emit);

}  // namespace qv::cloud
