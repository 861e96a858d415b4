// The client-side checks of a video request's references: the general one of every video job
// (Dreamina's argument rules, files present, reference video lengths) and the stricter one of a
// Seedance job through the product's cloud. Both only read files and report the first broken
// rule.
#pragma once

#include <functional>
#include <memory>

#include "core/generation/gen_job.h"
#include "core/generation/provider_request.h"
#include "core/generation/reference_checks.h"
#include "support/app_error.h"

namespace qv::providers::cloud {

// Dreamina's video argument rules (model, duration, resolution, kind against the references,
// prompt, ratio, file types); they live with the Dreamina client, which setup hands in.
using DreaminaVideoRules = std::function<Result<void>(const core::generation::ProviderRequest&,
                                                      const core::generation::VideoOptions&)>;

// Blocking (probes media). Dreamina's rules first, then every reference must exist, each
// reference video must last 2 s to the model's maximum (30 s for "seedance2.5", else 15 s) and
// all of them together at most that maximum. Jimeng errors, or the probe's.
Result<void> check_reference_videos(const core::generation::ProviderRequest& request,
                                    const core::generation::VideoOptions& options,
                                    const DreaminaVideoRules& rules);

// Blocking. The cloud's resolutions, then the general check with the resolution taken as
// "720p", a prompt, and per reference: videos MP4/MOV of at most 200 MiB, pictures at least
// 300 x 300 with a width/height ratio in [0.4, 2.5].
Result<void> validate_seedance_references(const core::generation::ProviderRequest& request,
                                          const core::generation::VideoOptions& options,
                                          const DreaminaVideoRules& rules);

// Both checks on the blocking pool, for the generation command.
std::shared_ptr<core::generation::ReferenceChecks> seedance_reference_checks(
    DreaminaVideoRules rules);

}  // namespace qv::providers::cloud
