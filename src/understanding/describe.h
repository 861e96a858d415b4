// Describing one picture on request: the engine the request names, and the answer raced against
// the describe's cancel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/generation/text_request.h"
#include "net/cloud_access.h"
#include "support/app_error.h"
#include "understanding/describe_jobs.h"
#include "understanding/understand.h"

namespace qv::understanding {

// Absent or "codex": the Codex engine. "quorvelle-cloud": the cloud engine, for a signed-in user
// only (Cloud "反推需要先登录 Quorvelle Cloud"). Else Cloud "未知理解 provider: " + the name.
Result<std::unique_ptr<UnderstandProvider>> describe_provider(
    const std::optional<std::string>& provider, std::shared_ptr<net::CloudAccess> cloud,
    const UnderstandSettings& settings);

// The caption, unless `cancel` fires first (or already did): then the understanding is
// abandoned and the describe ends with Codex "已取消".
boost::asio::awaitable<Result<core::generation::UnderstandOutput>> describe_or_cancel(
    UnderstandProvider& provider, core::generation::UnderstandRequest request,
    std::shared_ptr<DescribeCancel> cancel);

}  // namespace qv::understanding
