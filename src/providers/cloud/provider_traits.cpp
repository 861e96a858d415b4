/*
 * Describes the cloud engine to the core as one table of constants: its id, its model prefixes,
 * and the provider prefix behind each job engine name, one for images and one for video.
 */
#include "providers/cloud/provider_traits.h"

#include "providers/cloud/provider_id.h"

namespace qv::providers::cloud {

core::ProviderTraits provider_traits() {
  return {.kind = core::EngineKind::kCloud,
          .id = kCloudProviderPrefix,
          .per_model_ids = true,
          .image_model_prefix = kCloudImagePrefix,
          .reference_video_prefix = kSeedancePrefix,
          .job_engines = {{.engine = "cloud", .provider = kCloudProviderPrefix, .image = true},
                          {.engine = "seedance", .provider = kSeedancePrefix, .video = true}}};
}

}  // namespace qv::providers::cloud
