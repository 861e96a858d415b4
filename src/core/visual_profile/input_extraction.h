// Extraction from pictures a caller picked, optionally with written requirements, stored under
// the caller's scope ("workflow:" + key) instead of a library folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/visual_profile/evidence_cards.h"
#include "core/visual_profile/profile_store.h"

namespace qv::core::visual_profile {

inline constexpr std::size_t kMaxInputPictures = 500;

struct InputEvidence {
  // Usable pictures' cards and the ids of the others, both in ascending id order.
  std::vector<VisualEvidenceCard> cards;
  std::vector<std::string> unusable_asset_ids;
};

// A picture serves when its latest caption is a brand observation with sections or dimensions.
// With `strict`, any picture that does not is an error.
Result<InputEvidence> collect_input_evidence(db::Database& db, const ProviderTable& providers,
                                             const std::vector<std::string>& asset_ids,
                                             bool strict);

// "请提供图片或 4000 字以内的视觉要求" unless the arguments are within bounds.
Result<void> check_input_arguments(std::string_view scope_key, std::string_view name,
                                   const std::vector<std::string>& asset_ids,
                                   std::string_view requirements);

// Converts the cloud's draft, keys its hash to the requirements and saves it with its cards and
// requirements as the payload. Refused when no rule survives.
Result<VisualProfileDetail> store_input_draft(db::Database& db, std::string_view scope_key,
                                              std::string_view name, std::string_view requirements,
                                              const std::vector<VisualEvidenceCard>& cards,
                                              std::string_view draft_text);

}  // namespace qv::core::visual_profile
