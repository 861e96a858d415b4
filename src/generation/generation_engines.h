// The generation engines of this build: the Dreamina CLI and the product's cloud.
#pragma once

#include <memory>

#include "core/generation/reference_checks.h"
#include "generation/engines.h"
#include "providers/cloud/generate_protocol.h"

namespace qv::generation {

// `cloud_transfers` carries the shared cloud client's limits and trust (its `access` is
// replaced by the account each cloud engine is made with).
std::shared_ptr<generation::GenerationEngines> generation_engines(
    providers::cloud::GenerateProxyClient cloud_transfers = {});

// The reference checks of video requests, with the Dreamina CLI's argument rules.
std::shared_ptr<core::generation::ReferenceChecks> video_reference_checks();

}  // namespace qv::generation
