/*
 * Fills the table entry through which core recognises this engine: "jimeng" is the recorded id,
 * "dreamina" the alias and local task name, and one job engine covers both images and videos.
 */
#include "providers/dreamina/provider_traits.h"

#include "providers/dreamina/provider_id.h"

namespace qv::providers::dreamina {

core::ProviderTraits provider_traits() {
  return {.kind = core::EngineKind::kDreamina,
          .id = kDreaminaProviderId,
          .aliases = {kDreaminaProviderAlias},
          .local_task_name = kDreaminaProviderAlias,
          .job_engines = {{.engine = kDreaminaProviderId,
                           .provider = kDreaminaProviderId,
                           .image = true,
                           .video = true}}};
}

}  // namespace qv::providers::dreamina
