/*
 * Pairs the OpenAI engine kind with the source id its assets carry.
 */
#include "providers/openai/provider_traits.h"

#include "providers/openai/provider_id.h"

namespace qv::providers::openai {

core::ProviderTraits provider_traits() {
  return {.kind = core::EngineKind::kOpenAi, .id = kOpenAiSource};
}

}  // namespace qv::providers::openai
