// The product's cloud as a generation engine (provider ids beginning with "quorvelle-cloud").
#pragma once

#include <memory>
#include <string>

#include "core/generation/generation_provider.h"
#include "providers/cloud/generate_protocol.h"
#include "providers/cloud/seedance_checks.h"
#include "support/app_error.h"

namespace qv::providers::cloud {

inline constexpr char kUseCloudUnderstandProvider[] = "理解能力请使用 CloudUnderstandProvider";

// The engine recording `provider_id` and submitting with the service `model` through `client`
// (its `access` is the signed-in account). Capabilities: no sessions of its own, text and
// images. Text requests fail at once with Cloud kUseCloudUnderstandProvider; images and videos
// go to "generate-proxy", videos after their references passed `rules` and the Seedance
// limits. Each task holds copies of what it needs, so it may outlive the engine; nothing is
// sent until the task first runs.
Result<std::unique_ptr<core::generation::GenerationProvider>> make_cloud_generation_provider(
    std::string provider_id, std::string model, GenerateProxyClient client,
    DreaminaVideoRules rules);

}  // namespace qv::providers::cloud
