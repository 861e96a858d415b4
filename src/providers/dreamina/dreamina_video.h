// Seedance videos through the Dreamina CLI: the submit's arguments from the request and its
// video options, the query loop that downloads the finished videos, and the list of models the
// installed CLI offers for a mode.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/dreamina/dreamina_images.h"
#include "providers/dreamina/dreamina_queries.h"
#include "providers/dreamina/video_args.h"

namespace qv::providers::dreamina {

// The non-empty video files below `folder` (links neither followed nor entered), sorted by path.
std::vector<std::filesystem::path> collect_video_files(const std::filesystem::path& folder);

// Queries until the task succeeds, into one "quorvelle-video-<ULID>" temporary folder: 10 s
// waits while "querying", up to 3 retries over the whole call after a passing network failure
// or a run time-out. The folder is removed on every error.
boost::asio::awaitable<Result<DreaminaDownload>> query_dreamina_video(
    const std::filesystem::path& cli, const std::string& submit_id, DreaminaLimits limits = {});

// Submits (one run), announces the submit id (an absent listener is an error here) and queries.
boost::asio::awaitable<Result<DreaminaOutput>> submit_dreamina_video(
    const DreaminaCliProvider& provider, const DreaminaRequest& request,
    const DreaminaVideoOptions& options, const SubmitNotice& notice,
    const std::optional<std::string>& session_id, DreaminaLimits limits = {});

// `<kind> --help` through the credit query, read as above. Jimeng errors: "不支持此视频模式",
// the query's own, "无法读取官方视频模型，请更新即梦 CLI".
boost::asio::awaitable<Result<std::vector<DreaminaVideoModel>>> dreamina_video_models(
    const std::string& kind, DreaminaLimits limits = {});

}  // namespace qv::providers::dreamina
