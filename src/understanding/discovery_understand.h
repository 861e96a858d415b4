// Cloud label discovery's understanding transport: the instruction and the thumbnail go to
// "understand-proxy" as a classification job, and its answer text comes back.
#pragma once

#include <memory>

#include "core/labels/cloud/discovery.h"
#include "net/cloud_access.h"
#include "understanding/understand.h"

namespace qv::understanding {

std::shared_ptr<core::labels::cloud::CloudUnderstandProvider> cloud_discovery_understander(
    std::shared_ptr<net::CloudAccess> cloud, UnderstandSettings settings = {});

}  // namespace qv::understanding
