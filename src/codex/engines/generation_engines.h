// The generation engines of this build: the Dreamina CLI and the product's cloud.
#pragma once

#include <memory>

#include "codex/mod/engines.h"
#include "codex/mod/provider_request.h"
#include "codex/quorvelle_cloud/generate_protocol.h"
#include "core/generation/gen_job.h"
#include "support/app_error.h"

namespace qv::codex::engines {

// Dreamina's video argument rules over a provider request: the submit's command line is built
// and dropped, so every rule it checks applies without running anything. The cloud's video
// checks run them first.
Result<void> dreamina_video_rules(const mod::ProviderRequest& request,
                                  const core::generation::VideoOptions& options);

// `cloud_transfers` carries the shared cloud client's limits and trust (its `access` is
// replaced by the account each cloud engine is made with).
std::shared_ptr<mod::GenerationEngines> generation_engines(
    quorvelle_cloud::GenerateProxyClient cloud_transfers = {});

}  // namespace qv::codex::engines
