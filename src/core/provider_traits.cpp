/*
 * Decides whether an id or a recorded source belongs to an engine, by equality or, for an engine
 * with per-model ids, by prefix, and finds an engine's declaration by kind.
 */
#include "core/provider_traits.h"

#include <algorithm>

namespace qv::core {

bool begins_with(std::string_view text, std::string_view prefix) {
  return !prefix.empty() && text.starts_with(prefix);
}

bool ProviderTraits::names(std::string_view provider) const {
  // Every string starts with the empty one, so without this a per-model engine lacking an id would
  // match everything.
  if (id.empty()) return false;
  if (per_model_ids ? provider.starts_with(id) : provider == id) return true;
  return std::ranges::find(aliases, provider) != aliases.end();
}

bool ProviderTraits::names_or_records(std::string_view provider) const {
  return names(provider) || (!recorded_id.empty() && provider == recorded_id);
}

bool ProviderTraits::is_source(std::string_view source) const {
  if (id.empty()) return false;
  return per_model_ids ? source.starts_with(id) : source == id;
}

ProviderTable::ProviderTable(std::vector<ProviderTraits> providers)
    : providers_(std::move(providers)) {}

const ProviderTraits& ProviderTable::of(EngineKind kind) const {
  // Static, so the returned reference stays valid. Its kind still reads kOpenAi by default, so
  // recognize it by the empty id.
  static const ProviderTraits kNone;
  for (const auto& p : providers_) {
    if (p.kind == kind) return p;
  }
  return kNone;
}

}  // namespace qv::core
