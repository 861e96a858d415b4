// The validation picture of a visual profile: one cloud picture asked outside any generation job.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "providers/cloud/generate_protocol.h"
#include "providers/cloud/job_poll.h"
#include "support/app_error.h"

namespace qv::providers::cloud {

// The service the picture is asked of.
inline constexpr char kValidationService[] = "image_hd";

// Creates an "image_hd" job for `prompt` on "generate-proxy" (key "visual-validation-<ULID>", no
// references), which must be queued, not answered at once, then polls it and downloads its
// picture: at least one file. Cloud errors, with the function's own message where it sent one.
boost::asio::awaitable<Result<CloudDownload>> generate_validation_picture(
    const GenerateProxyClient& client, std::string prompt);

}  // namespace qv::providers::cloud
