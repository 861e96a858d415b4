/*
 * Builds the table anew on each call from the four engines' own traits; an engine left out of this
 * list is absent from the returned table.
 */
#include "generation/provider_table.h"

#include "providers/cloud/provider_traits.h"
#include "providers/codex/provider_traits.h"
#include "providers/dreamina/provider_traits.h"
#include "providers/openai/provider_traits.h"

namespace qv::generation {

core::ProviderTable provider_table() {
  return core::ProviderTable(
      {providers::codex::provider_traits(), providers::dreamina::provider_traits(),
       providers::cloud::provider_traits(), providers::openai::provider_traits()});
}

}  // namespace qv::generation
