// Image generation through the Dreamina CLI: one submit run, then result queries that download
// the finished images into a fresh temporary folder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "providers/dreamina/dreamina_request.h"
#include "providers/dreamina/dreamina_run.h"
#include "support/app_error.h"

namespace qv::providers::dreamina {

// Hands the submit id to whoever follows the generation, waiting for room; false when nobody
// listens any more.
using SubmitNotice = std::function<boost::asio::awaitable<bool>(std::string submit_id)>;

// The submit's CLI arguments: "image2image" with "--images" per reference or "text2image",
// "--prompt" (with "\n（透明背景）" for a transparent background), "--model_version", "--ratio"
// when given, "--resolution_type" "2k", "--generate_num" 1..10, "--poll" "1".
std::vector<std::string> build_dreamina_image_args(const DreaminaCliProvider& provider,
                                                   const DreaminaRequest& request);

// Submits, announces the submit id, and polls (10 s, 30 attempts) for the images. Jimeng errors;
// CLI output in them is redacted before it is cut.
boost::asio::awaitable<Result<DreaminaOutput>> submit_dreamina_images(
    const DreaminaCliProvider& provider, const DreaminaRequest& request, const SubmitNotice& notice,
    const std::optional<std::string>& session_id, DreaminaLimits limits = {});

// Up to `attempts` query_result runs, each into a new "quorvelle-dreamina-<ULID>" folder of the
// system's temporary folder, `wait` after each failed one; an error that names a final state
// ("无效", "not found", "不存在", "fail") ends at once. The images (never none) stay in their
// folder; a failed attempt removes its own.
boost::asio::awaitable<Result<std::vector<std::filesystem::path>>> query_dreamina_result(
    std::chrono::milliseconds wait, const std::filesystem::path& cli, const std::string& submit_id,
    unsigned attempts, DreaminaLimits limits = {});

}  // namespace qv::providers::dreamina
