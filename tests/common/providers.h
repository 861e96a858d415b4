// The engines as their own folders declare them, for code under test that is handed the table.
#pragma once

#include <memory>

#include "core/provider_traits.h"
#include "generation/provider_table.h"

namespace qv::test {

inline const core::ProviderTable kProviders = generation::provider_table();

inline std::shared_ptr<const core::ProviderTable> shared_providers() {
  return std::make_shared<const core::ProviderTable>(generation::provider_table());
}

}  // namespace qv::test
