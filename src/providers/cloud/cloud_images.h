// Image generation through the product's cloud: one "generate-proxy" submission per wanted
// picture (1 to 4), each answered inline, with a ready result, or with a job that is followed
// until it settles; the result files end up in temporary folders for the generation job to
// ingest.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/generation/provider_request.h"
#include "providers/cloud/generate_protocol.h"
#include "support/app_error.h"

namespace qv::providers::cloud {

struct CloudImagesCall {
  GenerateProxyClient client;
  // The service name sent with every submission ("image_hd", ...).
  std::string service;
  // The reference entry of one picture (converted for the cloud, strict checks on). Blocking.
  std::function<Result<nlohmann::json>(const std::string& path)> prepare_reference;
  // Told the remote id of each submission answered with a pending job, before it is followed.
  std::function<boost::asio::awaitable<void>(std::string remote_job_id)> on_submitted;
};

struct CloudImagesResult {
  // In submission order, then file order.
  std::vector<std::filesystem::path> files;
  // The remote id of the last submission that had one, else the request's key.
  std::string submit_id;
  // The submission's own folder for one picture, the gathering folder for several.
  std::filesystem::path folder;
  std::uint64_t elapsed_ms = 0;
};

// The keys of the submissions: the base key, then base + "-n2" ... for the further pictures.
// The base is the request key, or, when the job continues an earlier thread, the request key +
// "-" + a new ULID.
std::vector<std::string> cloud_image_keys(const std::string& request_key, std::uint32_t count,
                                          bool continued);

// Runs the whole call. `continued` tells that the job continues an earlier thread.
boost::asio::awaitable<Result<CloudImagesResult>> cloud_generate_images(
    const CloudImagesCall& call, core::generation::ProviderRequest request, bool continued);

}  // namespace qv::providers::cloud
