// The product's cloud as a generation engine (provider ids beginning with "quorvelle-cloud").
#pragma once

#include <memory>
#include <string>

#include "codex/mod/generation_provider.h"
#include "support/app_error.h"

namespace qv::net {
class CloudAccess;
}

namespace qv::codex::quorvelle_cloud {

// The engine recording `provider_id` and asking the cloud for `model`.
Result<std::unique_ptr<mod::GenerationProvider>> make_cloud_generation_provider(
    std::string provider_id, std::string model, std::shared_ptr<net::CloudAccess> cloud);

}  // namespace qv::codex::quorvelle_cloud
