/*
 * Builds the Codex engine's trait record as plain data. The request id doubles as task name, job
 * engine and job provider; only `recorded_id` takes the separate stored name.
 */
#include "providers/codex/provider_traits.h"

#include "providers/codex/provider_id.h"

namespace qv::providers::codex {

core::ProviderTraits provider_traits() {
  return {.kind = core::EngineKind::kCodex,
          .id = kCodexRequestId,
          .aliases = {kDefaultEngineId},
          .recorded_id = kCodexProviderId,
          .local_task_name = kCodexRequestId,
          .edit_preamble = true,
          .job_engines = {{.engine = kCodexRequestId, .provider = kCodexRequestId, .image = true}}};
}

}  // namespace qv::providers::codex
