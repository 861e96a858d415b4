// The coverage preview of a folder and the local baseline extraction, which draws a draft from
// the captions the folder's pictures already have, on this machine alone.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/visual_profile/evidence_cards.h"
#include "core/visual_profile/profile_store.h"
#include "support/clock.h"

namespace qv::core::visual_profile {

struct CoverageGap {
  std::string asset_id;
  std::string name;
  // "no_caption" or "brand_observation_required".
  std::string reason;

  static constexpr auto json_record = json::record(
      {.name = "CoverageGap"}, json::field("assetId", &CoverageGap::asset_id),
      json::field("name", &CoverageGap::name), json::field("reason", &CoverageGap::reason));
};

struct VisualProfileCoverage {
  std::vector<std::string> asset_ids;
  std::string folder_id;
  std::string folder_name;
  std::int64_t in_folder = 0;
  std::int64_t effective = 0;
  std::vector<CoverageGap> missing;
  std::int64_t min_required = 1;

  using R = VisualProfileCoverage;
  static constexpr auto json_record = json::record(
      {.name = "VisualProfileCoverage"}, json::field("assetIds", &R::asset_ids),
      json::field("folderId", &R::folder_id), json::field("folderName", &R::folder_name),
      json::field("inFolder", &R::in_folder), json::field("effective", &R::effective),
      json::field("missing", &R::missing), json::field("minRequired", &R::min_required));
};

// Which of the folder's pictures have a usable brand observation as their latest caption.
// Reads only, under one hold of the lock.
Result<VisualProfileCoverage> visual_profile_preview_blocking(db::Database& db,
                                                              std::string_view folder_id);

struct ValueGroup {
  std::string value;
  std::vector<std::string> asset_ids;

  friend bool operator==(const ValueGroup&, const ValueGroup&) = default;
};

// Groups (value, asset id) pairs by exact value; larger groups first, equal ones by value bytes.
std::vector<ValueGroup> group_by_value(
    const std::vector<std::pair<std::string, std::string>>& pairs);

// Rules, conflicts, themes, directions, hash and summary drawn from the cards (ids filled in).
ProfileDraft draft_from_cards(std::string_view folder_id,
                              const std::vector<VisualEvidenceCard>& cards, const Clock& clock);

// The whole extraction under one hold of the lock: check, select, cards, draft, privacy, save,
// load. Fails with the count when fewer than 5 cards are effective; stores nothing on failure.
Result<VisualProfileDetail> visual_profile_extract_blocking(db::Database& db,
                                                            const ProviderTable& providers,
                                                            std::string_view folder_id);

}  // namespace qv::core::visual_profile
