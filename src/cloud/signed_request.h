// The one door for cloud function calls made with the signed-in user's authority: adds the
// publishable key and the access token, renews the session when it is about to expire or is
// refused (single-flight), resends a refused request once, and words transport failures.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "cloud/auth_client.h"
#include "net/cloud_access.h"
#include "net/http_request.h"
#include "support/app_error.h"

namespace qv::cloud {

// Cloud: label + "（" + "请求超时" | "连接未建立" | "请求未完成" + "）: " + the detail (no URL).
AppError describe_http_error(std::string_view label, const net::HttpError& error);

// Adds `apikey` and the sensitive `Authorization: Bearer <token>`; Cloud
// "Supabase publishable key 未配置" without a key.
Result<net::HttpRequest> authorize_cloud_request(const AuthClient& auth, net::HttpRequest request,
                                                 const std::string& access_token);

// Sends `request` (its body in memory) with the user's authority and returns the answer,
// whatever its status but a 401 (which is retried once after a renewal). At most two sends.
boost::asio::awaitable<Result<net::HttpResponse>> send_authorized_request(AuthClient& auth,
                                                                          net::HttpRequest request,
                                                                          std::string label);

// The account as other areas reach it.
std::shared_ptr<net::CloudAccess> make_cloud_access(std::shared_ptr<AuthClient> auth);

}  // namespace qv::cloud
