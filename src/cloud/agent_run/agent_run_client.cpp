/*
 * Carries agent runs to the cloud and moves their files. JSON calls go to the "agent-run" function
 * through the account's authorized request, while uploads and downloads go straight to signed
 * addresses, which are checked first and limited to https. The free functions do the work, and the
 * class binds them to one shared AuthClient. Failures come back as error results, with texts that
 * tell a refused address, a failed transfer and an HTTP status apart.
 */
#include "cloud/agent_run/agent_run_client.h"

#include <boost/url/parse.hpp>

#include "cloud/cloud_config.h"
#include "cloud/signed_request.h"
#include "net/http_request.h"
#include "support/json_parse.h"
#include "support/unicode.h"

namespace qv::cloud {
namespace {

using boost::asio::awaitable;

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// The calls borrow the AuthClient or its cloud client by reference, so this object, or another
// owner of the client, must live until the awaited call ends.
class AccountAgentRunFunction final : public core::agent_runs::AgentRunFunction {
 public:
  explicit AccountAgentRunFunction(std::shared_ptr<AuthClient> auth) : auth_(std::move(auth)) {}

  awaitable<Result<nlohmann::json>> call(nlohmann::json body, std::string context) override {
    return call_agent_run_function(std::move(body), *auth_, std::move(context));
  }
  awaitable<Result<std::string>> fetch_artifact(std::string url, std::uint64_t max_bytes) override {
    return fetch_signed_artifact(auth_->cloud(), std::move(url), max_bytes);
  }
  awaitable<Result<void>> upload(std::string url, std::string bytes, std::string content_type,
                                 std::string context) override {
    return upload_to_signed_url(auth_->cloud(), std::move(url), std::move(bytes),
                                std::move(content_type), std::move(context));
  }

 private:
  std::shared_ptr<AuthClient> auth_;
};

}  // namespace

bool is_safe_signed_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  return parsed && parsed->scheme() == "https" && parsed->has_authority() &&
         !parsed->host().empty();
}

awaitable<Result<nlohmann::json>> call_agent_run_function(nlohmann::json body, AuthClient& auth,
                                                          std::string context) {
  auto url = cloud_function_url(auth.cloud().config, "agent-run");
  if (!url) co_return fail(AppError::cloud("Quorvelle Cloud 未配置"));
  auto request = auth.cloud().request("POST", std::move(*url));
  request.json_body(body.dump());
  // `context` is passed on without a move because the status message below still needs it.
  auto answer = co_await send_authorized_request(auth, std::move(request), context);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // The whole body is in memory once the door answers; a failed read is a transport failure.
  const std::string text = text::to_valid_utf8_lossy(answer->body);
  if (!is_2xx(answer->status)) {
    auto parsed = json::parse_json(text);
    // The object test must come before value(), which throws on other JSON types.
    if (parsed && parsed->is_object()) {
      // For {"error":{"message":"x"}} the user sees "x". Without that member the default is null,
      // and the text falls back to `context` with the status.
      auto message =
          parsed->value(nlohmann::json::json_pointer("/error/message"), nlohmann::json());
      if (message.is_string()) co_return fail(AppError::cloud(message.get<std::string>()));
    }
    co_return fail(AppError::cloud(context + "（HTTP " + std::to_string(answer->status) + "）"));
  }
  auto parsed = json::parse_json(text);
  // A 2xx answer is not enough: a body that does not parse is an error too.
  if (!parsed) co_return fail(AppError::cloud("解析 Agent 响应失败: " + parsed.error()));
  co_return std::move(*parsed);
}

// The address and the bytes are consumed by the call, so a caller that tries again must pass them
// anew. `context` opens each error text and is joined without a separator.
awaitable<Result<void>> upload_to_signed_url(const CloudClient& client, std::string url,
                                             std::string bytes, std::string content_type,
                                             std::string context) {
  if (!is_safe_signed_url(url)) co_return fail(AppError::cloud(context + "上传地址不安全"));
  auto request = client.request("PUT", std::move(url));
  request.header("Content-Type", std::move(content_type));
  request.header("x-upsert", "true");
  request.body = std::move(bytes);
  request.https_only = true;
  auto answer = co_await net::send_http_request(std::move(request));
  if (!answer) co_return fail(AppError::cloud(context + "上传失败: " + answer.error().detail));
  if (!is_2xx(answer->status)) {
    co_return fail(
        AppError::cloud(context + "上传失败（HTTP " + std::to_string(answer->status) + "）"));
  }
  co_return Result<void>{};
}

// `max_bytes` is only an upper limit. A shorter body is returned as a success, so comparing the
// size or content with what was promised is left to the caller.
awaitable<Result<std::string>> fetch_signed_artifact(const CloudClient& client, std::string url,
                                                     std::uint64_t max_bytes) {
  if (!is_safe_signed_url(url)) co_return fail(AppError::cloud("Agent 图片下载地址不安全"));
  auto request = client.request("GET", std::move(url));
  // Redirects are followed only to https; no header of the account ever goes out here.
  request.https_only = true;
  request.redirects = net::Redirects::kHttpsOnly;
  // Reading stops once the body passes the promised size: it can no longer verify.
  request.max_body_bytes = static_cast<std::size_t>(max_bytes);
  auto answer = co_await net::send_http_request(std::move(request));
  if (!answer) {
    const auto& e = answer.error();
    // A body over the limit cannot be the promised file, so it is reported as a failed integrity
    // check rather than a failed download.
    if (e.kind == net::HttpErrorKind::kTooLarge) {
      co_return fail(AppError::cloud("Agent 图片完整性校验失败"));
    }
    // Separates a body that broke off after a good status from other failures. A 200 whose body
    // breaks off is a reading failure; no connection, or a 503 whose body breaks off, is a
    // download failure.
    if (e.reached == net::HttpReached::kHead && is_2xx(e.status)) {
      co_return fail(AppError::cloud("读取 Agent 图片失败: " + e.detail));
    }
    co_return fail(AppError::cloud("下载 Agent 图片失败: " + e.detail));
  }
  if (!is_2xx(answer->status)) {
    co_return fail(
        AppError::cloud("下载 Agent 图片失败（HTTP " + std::to_string(answer->status) + "）"));
  }
  co_return std::move(answer->body);
}

// The returned object shares ownership of `auth`, so the client lives at least as long as it does.
std::shared_ptr<core::agent_runs::AgentRunFunction> make_agent_run_function(
    std::shared_ptr<AuthClient> auth) {
  return std::make_shared<AccountAgentRunFunction>(std::move(auth));
}

}  // namespace qv::cloud
