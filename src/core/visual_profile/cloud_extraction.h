// The two locked halves of a folder's cloud extraction: freezing its evidence before the cloud
// job, and storing the job's draft after it. The job itself runs with no lock held.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/visual_profile/evidence_cards.h"
#include "core/visual_profile/profile_store.h"

namespace qv::core::visual_profile {

struct FrozenEvidence {
  std::string folder_name;
  // Every card, effective or not, in row order.
  std::vector<VisualEvidenceCard> cards;
};

// With expected ids: the folder must hold exactly those pictures, each with a brand observation
// that gave an effective card. Always: at least one effective card and a clean privacy check.
Result<FrozenEvidence> freeze_cloud_evidence(
    db::Database& db, const ProviderTable& providers, std::string_view folder_id,
    const std::optional<std::vector<std::string>>& expected_asset_ids);

// Converts the draft against the frozen cards and saves it as a "cloud_model" draft named after
// the folder as it is now.
Result<VisualProfileDetail> store_cloud_draft(db::Database& db, std::string_view folder_id,
                                              const std::vector<VisualEvidenceCard>& cards,
                                              std::string_view draft_text);

}  // namespace qv::core::visual_profile
