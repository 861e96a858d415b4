// What the two layer relays to the cloud are built with.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "cloud/auth_client.h"
#include "commands/family_rows.h"
#include "core/layers/cloud_relay.h"
#include "net/cloud_access.h"
#include "support/json_record.h"

namespace qv::commands {

struct LayerCloudCommands {
  std::shared_ptr<cloud::AuthClient> auth;
  std::shared_ptr<net::CloudAccess> cloud;

  static LayerCloudCommands from(const CommandDeps& d);
};

struct LayerCloudRequestArgs {
  nlohmann::json request;
  static constexpr auto json_record =
      json::record({.name = "LayerCloudRequestArgs"},
                   json::field("request", &LayerCloudRequestArgs::request, json::kDefault));
};

// The account's door, the hosted backend's base and a download through the cloud's HTTP client
// without the account's headers.
core::layers::LayerCloudPeer layer_cloud_peer(const cloud::AuthClient& auth,
                                              net::CloudAccess& access);

}  // namespace qv::commands
