// The draft the cloud's visual-profile job returns, and its conversion into a profile draft held
// against the evidence cards frozen for the extraction. Pure: no database, network or files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/visual_profile/evidence_cards.h"
#include "core/visual_profile/profile_store.h"
#include "support/clock.h"

namespace qv::core::visual_profile {

struct CloudRule {
  std::string category;
  std::string value;
  std::string polarity;
  double confidence = 0;
  std::vector<std::string> supporting_asset_ids;
  std::vector<std::string> opposing_asset_ids;

  static constexpr auto json_record = json::record(
      {.name = "CloudRule"}, json::field("category", &CloudRule::category),
      json::field("value", &CloudRule::value), json::field("polarity", &CloudRule::polarity),
      json::field("confidence", &CloudRule::confidence, json::kDefault),
      json::field("supportingAssetIds", &CloudRule::supporting_asset_ids, json::kDefault),
      json::field("opposingAssetIds", &CloudRule::opposing_asset_ids, json::kDefault));
};

struct CloudTheme {
  std::string value;
  std::vector<std::string> supporting_asset_ids;
  double coverage = 0;
  double confidence = 0;

  static constexpr auto json_record = json::record(
      {.name = "CloudTheme"}, json::field("value", &CloudTheme::value),
      json::field("supportingAssetIds", &CloudTheme::supporting_asset_ids, json::kDefault),
      json::field("coverage", &CloudTheme::coverage, json::kDefault),
      json::field("confidence", &CloudTheme::confidence, json::kDefault));
};

struct CloudSide {
  std::string value;
  std::vector<std::string> asset_ids;

  static constexpr auto json_record =
      json::record({.name = "CloudSide"}, json::field("value", &CloudSide::value),
                   json::field("assetIds", &CloudSide::asset_ids, json::kDefault));
};

struct CloudConflict {
  std::string description;
  CloudSide side_a;
  CloudSide side_b;

  static constexpr auto json_record = json::record(
      {.name = "CloudConflict"}, json::field("description", &CloudConflict::description),
      json::field("sideA", &CloudConflict::side_a), json::field("sideB", &CloudConflict::side_b));
};

struct CloudDirection {
  std::string label;
  std::string summary;
  std::vector<std::string> supporting_asset_ids;
  std::vector<std::string> opposing_asset_ids;

  static constexpr auto json_record = json::record(
      {.name = "CloudDirection"}, json::field("label", &CloudDirection::label),
      json::field("summary", &CloudDirection::summary),
      json::field("supportingAssetIds", &CloudDirection::supporting_asset_ids, json::kDefault),
      json::field("opposingAssetIds", &CloudDirection::opposing_asset_ids, json::kDefault));
};

struct CloudDraft {
  std::int32_t schema_version = 0;
  std::string summary;
  std::vector<CloudRule> visual_rules;
  std::vector<CloudTheme> content_themes;
  std::vector<CloudConflict> conflicts;
  std::vector<CloudDirection> candidate_directions;

  static constexpr auto json_record = json::record(
      {.name = "CloudDraft"}, json::field("schemaVersion", &CloudDraft::schema_version),
      json::field("summary", &CloudDraft::summary, json::kDefault),
      json::field("visualRules", &CloudDraft::visual_rules, json::kDefault),
      json::field("contentThemes", &CloudDraft::content_themes, json::kDefault),
      json::field("conflicts", &CloudDraft::conflicts, json::kDefault),
      json::field("candidateDirections", &CloudDraft::candidate_directions, json::kDefault));
};

// The whole text read strictly (a key twice, null anywhere, a string for a number: refused),
// or the reader's message.
std::expected<CloudDraft, std::string> read_cloud_draft(std::string_view text);

// Reads, checks the version, keeps only ids of the cards, bounds every list and text, and checks
// each kept rule. Other "云端提炼结果无法解析: …", "云端提炼结果版本不支持: N" or a rule check's
// message.
Result<ProfileDraft> convert_cloud_draft(std::string_view draft_text,
                                         const std::vector<VisualEvidenceCard>& cards,
                                         std::string_view scope, bool allow_unsupported_rules,
                                         const Clock& clock);

}  // namespace qv::core::visual_profile
