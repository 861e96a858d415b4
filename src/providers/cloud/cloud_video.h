// Video generation through the product's cloud (the Seedance services): one "generate-proxy"
// submission, the reference videos uploaded into the slots it hands out, a confirming second
// sending of the same body, then the job followed to its result file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/generation/gen_job.h"
#include "core/generation/generation_provider.h"
#include "core/generation/progress_channel.h"
#include "core/generation/provider_request.h"
#include "providers/cloud/generate_protocol.h"
#include "providers/cloud/seedance_checks.h"
#include "support/app_error.h"

namespace qv::providers::cloud {

struct CloudVideoCall {
  GenerateProxyClient client;
  // "video_seedance25_" + a resolution.
  std::string service;
  // The reference entry of one picture (converted for the cloud, strict checks on). Blocking.
  std::function<Result<nlohmann::json>(const std::string& path)> prepare_reference;
  // Dreamina's video argument rules, run by the Seedance reference checks.
  DreaminaVideoRules rules;
};

// Puts one reference video into its upload slot: https only (redirects too), no account
// headers, "content-type" `mime`. The file is streamed while it is sent, so neither its bytes
// nor a pool thread are held for the upload's length; a file whose size is no longer `bytes`
// is not sent. Cancelling the awaiting task ends the transfer.
boost::asio::awaitable<Result<void>> upload_reference_video(const GenerateProxyClient& client,
                                                            std::string url, std::string path,
                                                            std::uint64_t bytes, std::string mime);

// Runs the whole call. The output's files and folder come from the download, its submit and
// session ids are the remote job id; the submitted event goes to `progress` before any upload.
boost::asio::awaitable<Result<core::generation::GenerationOutput>> cloud_generate_video(
    const CloudVideoCall& call, core::generation::ProviderRequest request,
    core::generation::VideoOptions options, core::generation::ProgressSender progress);

}  // namespace qv::providers::cloud
