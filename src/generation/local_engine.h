// The provider factory: the generation engine for a provider id, shared by the generation
// command and the local tasks of agent runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_runs/local_task.h"
#include "core/generation/generation_provider.h"
#include "generation/engines.h"
#include "support/app_error.h"

namespace qv::generation {

struct LocalEngineSources {
  // Makes the Dreamina and cloud engines.
  std::shared_ptr<generation::GenerationEngines> engines;
  // Makes the Codex engine; the real CLI when empty.
  std::function<std::unique_ptr<core::generation::GenerationProvider>()> codex;
};

// Absent, codex::kDefaultEngineId or codex::kCodexRequestId: the Codex engine.
// dreamina::kDreaminaProviderId: the Dreamina engine with the CLI `find_dreamina_binary` finds
// (else the program dreamina::kDreaminaProgram) and the model version trimmed ("5.0Pro" when
// empty or absent). An id beginning with cloud::kCloudProviderPrefix: the cloud engine with the
// model from the rest of the id, leading "-" removed ("" → "image_hd", "standard" and "lite" →
// "image_lite", "fast" → "image_fast", else as it stands); Cloud "账号服务尚未初始化" without
// `cloud`. Anything else: Codex "未知 provider: " + id. Ids compare exactly.
Result<std::unique_ptr<core::generation::GenerationProvider>> resolve_agent_local_engine(
    std::optional<std::string_view> provider_id, std::shared_ptr<net::CloudAccess> cloud,
    std::optional<std::string_view> dreamina_model_version, const LocalEngineSources& sources);

// One unrecorded generation (no job, no canvas) with the engine a provider id names, as
// `resolve_agent_local_engine` makes it without a cloud account: what an agent run's local task
// and a terminal agent's tool ask of the program's own engines. The Dreamina model version is
// read at each call that asks for the Dreamina engine (nothing when `dreamina_model_version` is
// empty). The engine's progress is dropped; no CLI permit is taken here.
core::agent_runs::LocalEngineRun local_engine_run(
    std::shared_ptr<GenerationEngines> engines,
    std::function<std::optional<std::string>()> dreamina_model_version);

// The model a cloud provider id asks for.
std::string cloud_engine_model(std::string_view provider_id);

}  // namespace qv::generation
