// What the user does with stored profiles: list the live ones, confirm a draft, archive, and
// replace a draft's rules. Each call takes the database lock itself and holds it throughout.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/visual_profile/profile_store.h"

namespace qv::core::visual_profile {

// A rule as the draft editor sends it.
struct RuleEdit {
  std::string category;
  std::string value;
  std::string polarity;
  double confidence = 0;
  std::vector<std::string> supporting_asset_ids;
  std::vector<std::string> opposing_asset_ids;
  bool confirmed_by_user = false;

  static constexpr auto json_record = json::record(
      {.name = "RuleEdit"}, json::field("category", &RuleEdit::category),
      json::field("value", &RuleEdit::value), json::field("polarity", &RuleEdit::polarity),
      json::field("confidence", &RuleEdit::confidence, json::kDefault),
      json::field("supportingAssetIds", &RuleEdit::supporting_asset_ids, json::kDefault),
      json::field("opposingAssetIds", &RuleEdit::opposing_asset_ids, json::kDefault),
      json::field("confirmedByUser", &RuleEdit::confirmed_by_user, json::kDefault));
};

// A rule value that starts with this still needs the user's review.
inline constexpr std::string_view kReviewPrefix = "待核对的原图标注：";
inline constexpr std::size_t kMaxDraftRules = 64;

// Drafts and confirmed profiles, of one source folder or of all, grouped by folder with the
// newest version first.
Result<std::vector<VisualProfileSummary>> visual_profile_list_blocking(
    db::Database& db, const std::optional<std::string>& folder_id);

// draft -> confirmed; refused while a rule awaits review, and for confirmed or archived ones.
Result<VisualProfileDetail> visual_profile_confirm_blocking(db::Database& db,
                                                            std::string_view profile_id);

// Any status -> archived; the row, rules, links and version stay.
Result<void> archive_visual_profile(db::Database& db, std::string_view profile_id);

// Replaces every rule of a draft after checking them all; the reply is read before the commit.
Result<VisualProfileDetail> replace_draft_rules(db::Database& db, std::string_view profile_id,
                                                const std::vector<RuleEdit>& edits);

}  // namespace qv::core::visual_profile
