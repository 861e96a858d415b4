// Every generation engine's limits in one record: what the page offers and checks before it asks,
// read from the declarations the engines' own checks use.
#pragma once

#include <string>
#include <vector>

#include "core/comfy/workflow.h"
#include "core/generation/generation_request.h"
#include "providers/cloud/seedance_checks.h"
#include "providers/dreamina/video_args.h"
#include "providers/openai/openai_images.h"
#include "support/json_record.h"

namespace qv::generation {

struct GenerationEngineLimits {
  core::generation::GenerationJobLimits jobs;
  // The ratios a picture job offers.
  std::vector<std::string> image_ratios;
  providers::dreamina::JimengVideoLimits jimeng_video;
  // For video jobs of the Dreamina CLI and of Seedance alike.
  providers::cloud::ReferenceClipLimits reference_clips;
  providers::cloud::SeedanceLimits seedance;
  core::comfy::ComfyVideoLimits comfy;
  providers::openai::OpenAiImageLimits openai;
  using L = GenerationEngineLimits;
  static constexpr auto json_record = json::record(
      {.name = "GenerationEngineLimits"}, json::field("jobs", &L::jobs),
      json::field("image_ratios", &L::image_ratios), json::field("jimeng_video", &L::jimeng_video),
      json::field("reference_clips", &L::reference_clips), json::field("seedance", &L::seedance),
      json::field("comfy", &L::comfy), json::field("openai", &L::openai));
};

// Pure; any thread.
GenerationEngineLimits generation_engine_limits();

}  // namespace qv::generation
