// The cloud's understanding as the terminal agents' caption tool asks for it.
#pragma once

#include <memory>

#include "core/local_agents/agent_z/tools.h"
#include "understanding/understand.h"

namespace qv::understanding {

// Each call makes the cloud provider over `cloud` (Cloud "账号服务尚未初始化" without it) and asks
// it for a caption of the one picture; the answer carries the provider's label.
core::local_agents::agent_z::CaptionUnderstanding cloud_caption_understanding(
    std::shared_ptr<net::CloudAccess> cloud, UnderstandSettings settings);

}  // namespace qv::understanding
