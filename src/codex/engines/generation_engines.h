// The generation engines of this build: the Dreamina CLI and the product's cloud.
#pragma once

#include <memory>

#include "codex/generation/reference_checks.h"
#include "codex/mod/engines.h"

namespace qv::codex::engines {

std::shared_ptr<mod::GenerationEngines> generation_engines();

// The reference checks of video requests, with the Dreamina CLI's argument rules.
std::shared_ptr<generation::ReferenceChecks> video_reference_checks();

}  // namespace qv::codex::engines
