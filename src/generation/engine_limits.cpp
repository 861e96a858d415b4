/*
 * Fills one record by asking the modules that declare the limits; no number is kept here, so a
 * limit is changed where it is declared.
 */
#include "generation/engine_limits.h"

#include "core/generation/preflight.h"
#include "generation/provider_table.h"

namespace qv::generation {

GenerationEngineLimits generation_engine_limits() {
  // Designated initializers must keep the member order of the struct.
  return {.jobs = core::generation::generation_job_limits(provider_table()),
          .image_ratios = core::generation::standard_ratios(),
          .jimeng_video = providers::dreamina::jimeng_video_limits(),
          .reference_clips = providers::cloud::reference_clip_limits(),
          .seedance = providers::cloud::seedance_limits(),
          .comfy = core::comfy::comfy_video_limits(),
          .openai = providers::openai::openai_image_limits()};
}

}  // namespace qv::generation
