/*
 * Builds the key of a video submission and asks the function whether a job already exists under
 * it. The lookup sorts one answer into three outcomes: a remote id, an empty optional, or a Cloud
 * error, so that a caller can tell "no such job" from "not known".
 */
#include "providers/cloud/job_lookup.h"

#include <nlohmann/json.hpp>

namespace qv::providers::cloud {

std::string cloud_video_submission_key(std::string_view job_id, std::string_view turn_key) {
  std::string key = "video-";
  key += job_id;
  key += '-';
  key += turn_key;
  return key;
}

boost::asio::awaitable<Result<std::optional<std::string>>> find_cloud_job_by_key(
    const GenerateProxyClient& client, std::string job_id, std::string turn_key) {
  auto url = client.access->cloud_function_url("generate-proxy");
  if (!url) co_return fail(AppError::cloud("Cloud 未配置"));
  net::CloudRequest request;
  request.url = std::move(*url);
  request.headers.emplace_back("Content-Type", "application/json");
  // "action" sorts before "idempotency_key": the order the function expects.
  request.body = request_body({{"action", "get_by_key"},
                               {"idempotency_key", cloud_video_submission_key(job_id, turn_key)}});
  auto answer = co_await client.access->send_authorized_request(std::move(request), kLookupLabel);
  if (!answer) co_return fail(std::move(answer).error());
  // Has to come before the range check below, which would turn a 404 into an error instead of an
  // empty result.
  if (answer->status == 404) co_return std::optional<std::string>{};
  if (answer->status < 200 || answer->status > 299) {
    co_return fail(AppError::cloud("原视频任务状态尚无法确认，不会重新生成"));
  }
  auto read = read_generate_response(answer->body);
  if (!read) co_return fail(AppError::cloud("原视频任务响应无效"));
  co_return std::move(read->remote_task_id);
}

}  // namespace qv::providers::cloud
