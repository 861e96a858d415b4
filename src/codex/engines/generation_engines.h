// The generation engines of this build: the Dreamina CLI and the product's cloud.
#pragma once

#include <memory>

#include "codex/mod/engines.h"

namespace qv::codex::engines {

std::shared_ptr<mod::GenerationEngines> generation_engines();

}  // namespace qv::codex::engines
