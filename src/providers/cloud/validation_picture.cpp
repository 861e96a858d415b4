/*
 * Asks the cloud for one picture and hands back its downloaded files. The request goes out with
 * the client's authorization, `queued_job` turns the answer into a job id or an error, and
 * `poll_cloud_job` follows that id on the same URL. A step that fails ends the coroutine with its
 * error, so polling starts only with a job id in hand.
 */
#include "providers/cloud/validation_picture.h"

#include <nlohmann/json.hpp>

#include "net/cloud_access.h"
#include "net/cloud_functions.h"
#include "support/ids.h"
#include "support/unicode.h"

namespace qv::providers::cloud {

namespace {

net::CloudRequest validation_request(std::string url, const std::string& prompt) {
  // The fresh ULID gives two calls with the same prompt different keys, so they count as separate
  // requests.
  const nlohmann::json body = {{"idempotency_key", "visual-validation-" + ids::new_ulid()},
                               {"media", "image"},
                               {"prompt", prompt},
                               {"reference_images", nlohmann::json::array()},
                               {"service", kValidationService}};
  net::CloudRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump();
  return request;
}

// The queued job's id, or why the answer is not one.
Result<std::string> queued_job(const net::CloudResponse& answer) {
  const std::string text = text::to_valid_utf8_lossy(answer.body);
  // The status is judged before the body is parsed as a reply; an error body's own message wins
  // over the bare HTTP number.
  if (answer.status < 200 || answer.status > 299) {
    if (auto message = error_body_message(text)) return fail(AppError::cloud(*message));
    return fail(AppError::cloud("验证图生成失败（HTTP " + std::to_string(answer.status) + "）"));
  }
  auto reply = read_generate_response(text);
  if (!reply) return fail(AppError::cloud("解析验证图响应失败: " + reply.error()));
  // A finished reply is refused even if it carries an id, because pictures are collected here
  // through polling alone.
  if (reply->succeeded()) return fail(AppError::cloud("验证图不应同步返回，请重试"));
  if (!reply->remote_task_id) return fail(AppError::cloud("验证图任务缺少 job_id"));
  // An id alone is not enough: a reply that is neither finished nor pending fails, with its own
  // error message if it has one.
  if (!reply->pending()) {
    return fail(
        AppError::cloud(reply->error ? reply->error->message : std::string("验证图任务未入队")));
  }
  return *reply->remote_task_id;
}

}  // namespace

boost::asio::awaitable<Result<CloudDownload>> generate_validation_picture(
    const GenerateProxyClient& client, std::string prompt) {
  auto url = net::CloudFunctions(*client.access).generate_proxy();
  if (!url) co_return fail(AppError::cloud("当前构建未配置 Quorvelle Cloud"));
  auto request = validation_request(*url, prompt);
  auto sent =
      co_await client.access->send_authorized_request(std::move(request), "验证图生成请求失败");
  const auto answer = QV_CO_TRY(std::move(sent));
  const std::string job_id = QV_CO_TRY(queued_job(answer));
  auto polled = co_await poll_cloud_job(client, *url, job_id);
  auto download = QV_CO_TRY(std::move(polled));
  if (download.files.empty()) co_return fail(AppError::cloud("验证图任务未返回图片"));
  co_return download;
}

}  // namespace qv::providers::cloud
