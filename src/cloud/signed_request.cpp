/*
 * Sends requests with the signed-in user's token and recovers once from a refused token. A send
 * takes a usable token, puts the credentials on, and on a 401 obtains another token and sends a
 * copy kept from the start. Both token helpers do their renewing under the one refresh lock of
 * `AuthClient` and look at the session again once they hold it, so tasks that queue up share a
 * renewal. The adapter class at the end offers the same path to code that knows only
 * `net::CloudAccess`.
 */
#include "cloud/signed_request.h"

#include "support/unicode.h"

namespace qv::cloud {

namespace {

using boost::asio::awaitable;

// A token to send with: the cached one, else one renewed under the refresh lock (another task
// may have renewed it while this one waited).
awaitable<Result<std::string>> usable_token(AuthClient& auth) {
  if (auto token = auth.cached_access_token()) co_return *token;
  // `permit` lives until the coroutine returns, so the second look at the cache, the renewal and
  // the reading of the new token all happen under the lock.
  auto permit = co_await auth.lock_refresh();
  if (auto token = auth.cached_access_token()) co_return *token;
  auto refreshed = co_await auth.refresh_stored_session();
  if (!refreshed) co_return std::unexpected(refreshed.error());
  co_return auth.session_access_token();
}

// After a 401 to `used`: the session's newer token when another task already renewed it, else
// a fresh renewal.
awaitable<Result<std::string>> renewed_token(AuthClient& auth, const std::string& used) {
  auto permit = co_await auth.lock_refresh();
  // Comparing with `used` tells a renewed session from the refused one. If two tasks are both
  // refused with token A and the first renews to B, the second finds B once it gets the lock and
  // returns it without another renewal.
  if (auto current = auth.session(); current && current->access_token != used) {
    co_return current->access_token;
  }
  auto refreshed = co_await auth.refresh_stored_session();
  if (!refreshed) co_return std::unexpected(refreshed.error());
  co_return auth.session_access_token();
}

// Adapter from the `net::CloudAccess` interface to the account: it translates request and answer
// types and leaves tokens and retries to the free functions. The `cloud::` prefixes are needed,
// since the members of the same names would otherwise hide those functions.
class AccountCloudAccess final : public net::CloudAccess {
 public:
  explicit AccountCloudAccess(std::shared_ptr<AuthClient> auth) : auth_(std::move(auth)) {}

  std::optional<std::string> cloud_function_url(std::string_view name) const override {
    // The functions that must be reached through the account base ("comfy-download") get the
    // routed address; every other one the plain one.
    const auto& config = auth_->cloud().config;
    if (auto routed = cloud::routed_cloud_function_url(config, name)) return routed;
    return cloud::cloud_function_url(config, name);
  }

  awaitable<Result<net::CloudResponse>> send_authorized_request(net::CloudRequest request,
                                                                std::string label) override {
    auto r = auth_->cloud().request(std::move(request.method), std::move(request.url));
    for (auto& [name, value] : request.headers) r.header(std::move(name), std::move(value));
    r.body = std::move(request.body);
    auto answer = co_await cloud::send_authorized_request(*auth_, std::move(r), std::move(label));
    if (!answer) co_return std::unexpected(answer.error());
    co_return net::CloudResponse{answer->status, std::move(answer->body),
                                 std::move(answer->headers)};
  }

  net::CloudSession current_session() const override {
    auto s = auth_->current_session();
    // Filled by position, so the order here has to follow the order of the members in
    // `net::CloudSession`.
    return {s.logged_in, s.user_id, s.email, s.display_name, s.avatar_url};
  }

 private:
  // Shared ownership keeps the account alive for as long as some area still holds this access
  // object.
  std::shared_ptr<AuthClient> auth_;
};

}  // namespace

// A timeout under the label "视频复刻 Cloud 请求失败" reads "视频复刻 Cloud 请求失败（请求超时）: " and then the detail.
// Kinds other than timeout and connect keep the general wording.
AppError describe_http_error(std::string_view label, const net::HttpError& error) {
  std::string_view kind = "请求未完成";
  if (error.kind == net::HttpErrorKind::kTimeout) {
    kind = "请求超时";
  } else if (error.kind == net::HttpErrorKind::kConnect) {
    kind = "连接未建立";
  }
  return AppError::cloud(std::string(label) + "（" + std::string(kind) + "）: " + error.detail);
}

Result<net::HttpRequest> authorize_cloud_request(const AuthClient& auth, net::HttpRequest request,
                                                 const std::string& access_token) {
  const auto& key = auth.cloud().config.supabase_publishable_key;
  // Trimming serves the blank test alone; the key is sent exactly as configured.
  if (!key || text::trim_white_space(*key).empty()) {
    return fail(AppError::cloud("Supabase publishable key 未配置"));
  }
  request.header("apikey", *key, true);
  request.header("Authorization", "Bearer " + access_token, true);
  return request;
}

awaitable<Result<net::HttpResponse>> send_authorized_request(AuthClient& auth,
                                                             net::HttpRequest request,
                                                             std::string label) {
  // The request may have to go out twice, so one with a file part or a chunk callback is turned
  // away before a token is fetched or anything is sent.
  const bool streams_a_file = std::ranges::any_of(
      request.multipart, [](const net::MultipartPart& p) { return !p.file.empty(); });
  if (streams_a_file || request.on_chunk) {
    co_return fail(AppError::cloud(label + ": 请求体不可重试"));
  }
  // Taken before the credentials are added and before `request` is moved away, so the second send
  // starts without the refused token.
  net::HttpRequest copy = request;
  auto token = co_await usable_token(auth);
  if (!token) co_return std::unexpected(token.error());
  auto first = authorize_cloud_request(auth, std::move(request), *token);
  if (!first) co_return std::unexpected(first.error());
  auto answer = co_await net::send_http_request(std::move(*first));
  if (!answer) co_return fail(describe_http_error(label, answer.error()));
  // Other statuses are the caller's to judge: a 403 or a 500 is returned as a normal answer, with
  // no renewal.
  if (answer->status != 401) co_return std::move(*answer);

  auto renewed = co_await renewed_token(auth, *token);
  if (!renewed) co_return std::unexpected(renewed.error());
  auto second = authorize_cloud_request(auth, std::move(copy), *renewed);
  if (!second) co_return std::unexpected(second.error());
  auto retried = co_await net::send_http_request(std::move(*second));
  if (!retried) co_return fail(describe_http_error(label, retried.error()));
  // A token obtained after the first refusal was refused too, so the stored credentials are
  // dropped and the user has to sign in again. A different status on the second send, such as 500,
  // leaves them in place.
  if (retried->status == 401) {
    co_await auth.clear_stored_credentials();
    co_return fail(AppError::cloud("登录已失效，请重新登录"));
  }
  co_return std::move(*retried);
}

std::shared_ptr<net::CloudAccess> make_cloud_access(std::shared_ptr<AuthClient> auth) {
  return std::make_shared<AccountCloudAccess>(std::move(auth));
}

}  // namespace qv::cloud
