// The Codex CLI as a generation engine: image runs stream the agent's messages as progress and
// yield the pictures the CLI wrote; it makes no videos.
#pragma once

#include <memory>

#include "core/generation/generation_provider.h"
#include "providers/codex/codex_runner.h"

namespace qv::providers::codex {

std::unique_ptr<core::generation::GenerationProvider> make_codex_generation_provider(
    CodexCliProvider cli = default_codex_provider(), CodexRunTimings timings = {});

}  // namespace qv::providers::codex
