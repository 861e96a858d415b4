// Finding the remote video job that a submission made, by the submission's key, so that a job
// whose first answer was lost is attached to instead of submitted again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "providers/cloud/generate_protocol.h"
#include "support/app_error.h"

namespace qv::providers::cloud {

inline constexpr char kLookupLabel[] = "查询原视频任务失败";

// "video-" + job id + "-" + turn key, inserted unchanged.
std::string cloud_video_submission_key(std::string_view job_id, std::string_view turn_key);

// Asks "generate-proxy" (action "get_by_key") for the job made under the job's submission key:
// its remote id, nothing when the function knows no such job (HTTP 404, or no id in the answer),
// or a Cloud error. Sends one request and never submits.
boost::asio::awaitable<Result<std::optional<std::string>>> find_cloud_job_by_key(
    const GenerateProxyClient& client, std::string job_id, std::string turn_key);

}  // namespace qv::providers::cloud
