// What core needs to know of this engine; setup hands it down in the provider table.
#pragma once

#include "core/provider_traits.h"

namespace qv::providers::dreamina {

core::ProviderTraits provider_traits();

}  // namespace qv::providers::dreamina
