// The engines this program runs, each as its own folder declares it, in the order the page's job
// limits list them. Setup hands the table down to core.
#pragma once

#include "core/provider_traits.h"

namespace qv::generation {

core::ProviderTable provider_table();

}  // namespace qv::generation
