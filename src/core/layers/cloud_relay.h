// The checked relays between the layer editor and the product's cloud: layer jobs on
// "generate-proxy" (with the download and check of a finished job's layer package) and text
// recognition jobs on "understand-proxy", looked up again in the hosted table
// "understand_jobs". Jobs are found by their idempotency key and never created twice; nothing
// is kept between calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "net/cloud_access.h"
#include "net/http_request.h"
#include "support/app_error.h"

namespace qv::core::layers {

struct LayerCloudPeer {
  // The door with the user's authority and the functions' addresses.
  net::CloudAccess* access = nullptr;
  // The hosted backend's base (the table path is appended); none without cloud configuration.
  std::optional<std::string> service_base;
  // A GET of `url` through the cloud's HTTP client (its limits and trust) without any account
  // header: the layer package lives on a storage host that must not see the user's token.
  std::function<net::HttpRequest(std::string url)> download_request;
};

// `layer_cloud_request`: the answer of "generate-proxy" to the request, completed with
// "layer_result" (the checked package) for a succeeded job, "not_found" for an unknown key and
// "rejected" for a refused creation.
boost::asio::awaitable<Result<nlohmann::json>> relay_layer_cloud_request(LayerCloudPeer peer,
                                                                         nlohmann::json request);

// `layer_text_request`: the job's row by key ({"status","text","error"}), {"status":"not_found"},
// or for "create" without a row the answer of the creation.
boost::asio::awaitable<Result<nlohmann::json>> relay_layer_text_request(LayerCloudPeer peer,
                                                                        nlohmann::json request);

// The instruction sent with every text recognition job (403 bytes).
extern const std::string_view kLayerTextInstruction;

// base (without trailing "/") + "/rest/v1/understand_jobs?select=...&idempotency_key=eq.<key>
// &limit=1", each value percent-encoded so that no key can add or cut parameters.
std::string understand_job_lookup_url(std::string_view base, std::string_view key);

}  // namespace qv::core::layers
