// The generation engines of this build: the Dreamina CLI and the product's cloud.
#pragma once

#include <memory>

#include "codex/mod/engines.h"
#include "codex/quorvelle_cloud/generate_protocol.h"

namespace qv::codex::engines {

// `cloud_transfers` carries the shared cloud client's limits and trust (its `access` is
// replaced by the account each cloud engine is made with).
std::shared_ptr<mod::GenerationEngines> generation_engines(
    quorvelle_cloud::GenerateProxyClient cloud_transfers = {});

}  // namespace qv::codex::engines
