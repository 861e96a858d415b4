// The client-side checks of a video request's references: the general one of every video job
// (Dreamina's argument rules, files present, reference video lengths) and the stricter one of a
// Seedance job through the product's cloud. Both only read files and report the first broken
// rule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/generation/gen_job.h"
#include "core/generation/provider_request.h"
#include "core/generation/reference_checks.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::providers::cloud {

// Dreamina's video argument rules (model, duration, resolution, kind against the references,
// prompt, ratio, file types); they live with the Dreamina client, which setup hands in.
using DreaminaVideoRules = std::function<Result<void>(const core::generation::ProviderRequest&,
                                                      const core::generation::VideoOptions&)>;

// How long reference videos may run, as check_reference_videos checks them. Texts as the user
// reads them, "{max}" standing for the model's maximum.
struct ReferenceClipLimits {
  std::uint32_t min_seconds = 0;
  // Per clip and all clips together; `long_model` takes `long_max_seconds`.
  std::uint32_t max_seconds = 0;
  std::string long_model;
  std::uint32_t long_max_seconds = 0;
  std::string clip_text;
  std::string total_text;
  using L = ReferenceClipLimits;
  static constexpr auto json_record = json::record(
      {.name = "ReferenceClipLimits"}, json::field("min_seconds", &L::min_seconds),
      json::field("max_seconds", &L::max_seconds), json::field("long_model", &L::long_model),
      json::field("long_max_seconds", &L::long_max_seconds),
      json::field("clip_text", &L::clip_text), json::field("total_text", &L::total_text));
};
ReferenceClipLimits reference_clip_limits();

// What validate_seedance_references adds for a Seedance job through the cloud; texts as the
// user reads them.
struct SeedanceLimits {
  std::vector<std::string> resolutions;
  // Every other check runs as for the Dreamina CLI at this resolution.
  std::string checked_as_resolution;
  std::vector<std::string> video_extensions;
  std::uint64_t max_video_bytes = 0;
  std::uint32_t min_image_side = 0;
  double min_image_ratio = 0;
  double max_image_ratio = 0;
  std::string resolution_text;
  std::string prompt_text;
  std::string video_type_text;
  std::string video_size_text;
  std::string image_text;
  using L = SeedanceLimits;
  static constexpr auto json_record =
      json::record({.name = "SeedanceLimits"}, json::field("resolutions", &L::resolutions),
                   json::field("checked_as_resolution", &L::checked_as_resolution),
                   json::field("video_extensions", &L::video_extensions),
                   json::field("max_video_bytes", &L::max_video_bytes),
                   json::field("min_image_side", &L::min_image_side),
                   json::field("min_image_ratio", &L::min_image_ratio),
                   json::field("max_image_ratio", &L::max_image_ratio),
                   json::field("resolution_text", &L::resolution_text),
                   json::field("prompt_text", &L::prompt_text),
                   json::field("video_type_text", &L::video_type_text),
                   json::field("video_size_text", &L::video_size_text),
                   json::field("image_text", &L::image_text));
};
SeedanceLimits seedance_limits();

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
