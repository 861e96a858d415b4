// What the areas that call the product's cloud (understanding, generation, ComfyUI downloads)
// need of the signed-in account: a function's address, one door for requests sent with the
// user's authority, and who is signed in. The account lives in its own area; it implements this
// interface and setup registers it, so that the callers never include the account's code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/app_error.h"

namespace qv::net {

// A request prepared by the caller. The body is held in memory so that the door can send it a
// second time after a refused token.
struct CloudRequest {
  std::string method = "POST";
  std::string url;
  // Extra headers, name then value; the door adds "apikey" and "Authorization".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // JSON text for the cloud functions
};

// The answer, whatever its status.
struct CloudResponse {
  long status = 0;
  std::string body;
  // Of the final answer, in arrival order; names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The account as other areas see it; never fails to be read.
struct CloudSession {
  bool logged_in = false;
  std::optional<std::string> user_id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
};

class CloudAccess {
 public:
  virtual ~CloudAccess() = default;

  // The cloud function's address: the configured base (trimmed of white space and trailing
  // "/"; the account base for the routed functions such as "comfy-download") +
  // "/functions/v1/" + name + "?forceFunctionRegion=ap-northeast-1"; nothing when this build
  // has no cloud configuration.
  virtual std::optional<std::string> cloud_function_url(std::string_view name) const = 0;

  // Sends with the signed-in user's authority (renewing the session when needed) and gives the
  // answer whatever its status, or a Cloud error: one containing "登录" when nobody is signed in
  // or the session was refused; a transport failure as label + "（" + kind + "）: " + detail.
  virtual boost::asio::awaitable<Result<CloudResponse>> send_authorized_request(
      CloudRequest request, std::string label) = 0;

  virtual CloudSession current_session() const = 0;
};

// The access of a build or test without an account: no function addresses, nobody signed in,
// every request fails with the Cloud error "请先登录 Quorvelle 账号".
std::shared_ptr<CloudAccess> unavailable_cloud_access();

// The door's failures that only signing in again can mend: nobody is signed in, or the session
// was refused (a rejected renewal, a second 401). Other failures that mention the login, such as
// an unreachable login service, pass with time.
inline constexpr char kNotSignedInText[] = "请先登录 Quorvelle 账号";
inline constexpr char kSessionRejectedText[] = "登录已失效，请重新登录";
bool is_sign_in_required(const AppError& error);

}  // namespace qv::net
