// The visual profile store: one row per profile version, its rules and its links to library
// assets. Versions count per source folder and are never overwritten; only a draft's rules are
// replaced, and no row is ever deleted. Every call runs on a connection the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::visual_profile {

struct VisualRule {
  // Empty when read back: the rule query does not read the id column.
  std::string id;
  std::string category;
  std::string value;
  std::string polarity;
  double confidence = 0;
  std::vector<std::string> supporting_asset_ids;
  std::vector<std::string> opposing_asset_ids;
  bool confirmed_by_user = false;

  friend bool operator==(const VisualRule&, const VisualRule&) = default;

  static constexpr auto json_record = json::record(
      {.name = "VisualRule"}, json::field("id", &VisualRule::id),
      json::field("category", &VisualRule::category), json::field("value", &VisualRule::value),
      json::field("polarity", &VisualRule::polarity),
      json::field("confidence", &VisualRule::confidence),
      json::field("supportingAssetIds", &VisualRule::supporting_asset_ids),
      json::field("opposingAssetIds", &VisualRule::opposing_asset_ids),
      json::field("confirmedByUser", &VisualRule::confirmed_by_user));
};

// One theme of the `content_themes` list column.
struct ContentTheme {
  std::string value;
  std::vector<std::string> supporting_asset_ids;
  double coverage = 0;
  double confidence = 0;

  friend bool operator==(const ContentTheme&, const ContentTheme&) = default;

  static constexpr auto json_record =
      json::record({.name = "ContentTheme"}, json::field("value", &ContentTheme::value),
                   json::field("supportingAssetIds", &ContentTheme::supporting_asset_ids),
                   json::field("coverage", &ContentTheme::coverage),
                   json::field("confidence", &ContentTheme::confidence));
};

struct ConflictSide {
  std::string value;
  std::vector<std::string> asset_ids;

  friend bool operator==(const ConflictSide&, const ConflictSide&) = default;

  static constexpr auto json_record =
      json::record({.name = "ConflictSide"}, json::field("value", &ConflictSide::value),
                   json::field("assetIds", &ConflictSide::asset_ids));
};

struct EvidenceConflict {
  std::string description;
  ConflictSide side_a;
  ConflictSide side_b;

  friend bool operator==(const EvidenceConflict&, const EvidenceConflict&) = default;

  static constexpr auto json_record = json::record(
      {.name = "EvidenceConflict"}, json::field("description", &EvidenceConflict::description),
      json::field("sideA", &EvidenceConflict::side_a),
      json::field("sideB", &EvidenceConflict::side_b));
};

struct CandidateDirection {
  std::string label;
  std::string summary;
  std::vector<std::string> supporting_asset_ids;
  std::vector<std::string> opposing_asset_ids;

  friend bool operator==(const CandidateDirection&, const CandidateDirection&) = default;

  static constexpr auto json_record =
      json::record({.name = "CandidateDirection"}, json::field("label", &CandidateDirection::label),
                   json::field("summary", &CandidateDirection::summary),
                   json::field("supportingAssetIds", &CandidateDirection::supporting_asset_ids),
                   json::field("opposingAssetIds", &CandidateDirection::opposing_asset_ids));
};

// What an extractor hands to the store; every rule carries its new id.
struct ProfileDraft {
  std::string source_scope_hash;
  std::string summary;
  std::vector<VisualRule> rules;
  std::vector<ContentTheme> content_themes;
  std::vector<EvidenceConflict> conflicts;
  std::vector<CandidateDirection> candidate_directions;
};

// The profile row as lists and loads read it.
struct VisualProfileSummary {
  std::string id;
  std::optional<std::string> project_id;
  // The `source_folder_id` column.
  std::string folder_id;
  std::string name;
  std::int64_t version = 0;
  std::string status;
  std::string extractor;
  std::string summary;
  std::int64_t source_count = 0;
  std::int64_t rule_count = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> confirmed_at;

  friend bool operator==(const VisualProfileSummary&, const VisualProfileSummary&) = default;

  // The list reply's twelve keys, also the first twelve of the detail reply.
  static constexpr auto json_record =
      json::record({.name = "VisualProfileSummary"}, json::field("id", &VisualProfileSummary::id),
                   json::field("projectId", &VisualProfileSummary::project_id),
                   json::field("folderId", &VisualProfileSummary::folder_id),
                   json::field("name", &VisualProfileSummary::name),
                   json::field("version", &VisualProfileSummary::version),
                   json::field("status", &VisualProfileSummary::status),
                   json::field("extractor", &VisualProfileSummary::extractor),
                   json::field("summary", &VisualProfileSummary::summary),
                   json::field("sourceCount", &VisualProfileSummary::source_count),
                   json::field("ruleCount", &VisualProfileSummary::rule_count),
                   json::field("createdAt", &VisualProfileSummary::created_at),
                   json::field("confirmedAt", &VisualProfileSummary::confirmed_at));
};

// A whole profile as loaded.
struct VisualProfileDetail {
  VisualProfileSummary profile;
  std::string source_scope_hash;
  // The evidence cards' asset ids in card order, repeats kept.
  std::vector<std::string> source_asset_ids;
  // The written requirements of an extraction from chosen inputs; none for other profiles.
  std::optional<std::string> source_requirements;
  // Highest confidence first, then by category, then by text (bytes).
  std::vector<VisualRule> rules;
  // Each list in stored order; empty when its stored text does not read whole.
  std::vector<ContentTheme> content_themes;
  std::vector<EvidenceConflict> conflicts;
  std::vector<CandidateDirection> candidate_directions;

  friend bool operator==(const VisualProfileDetail&, const VisualProfileDetail&) = default;
};

inline constexpr std::string_view kRuleCategories[] = {"composition", "light",  "palette", "mood",
                                                       "material",    "medium", "layout"};
inline constexpr std::string_view kRulePolarities[] = {"must", "prefer", "avoid"};

// Saves a new draft version of `source_folder_id` (version = highest of the folder + 1, over
// every status and project) with its rules and 'source' links, in one deferred transaction.
// Any failure is Db and rolls back, so no number is used up. The caller holds the connection
// with no transaction open.
Result<std::string> save_visual_profile_version(db::DbConn& conn, std::string_view source_folder_id,
                                                std::string_view name, const ProfileDraft& draft,
                                                std::string_view source_payload,
                                                std::int64_t source_count,
                                                std::string_view extractor);

// Checks one rule: the exact category, the exact polarity, then 1–200 characters of trimmed
// text. Other with the first failing check's message.
Result<void> parse_visual_category(std::string_view category, std::string_view value,
                                   std::string_view polarity);

// Loads a profile of any status on the caller's held connection. An unknown id (or a row that
// cannot be read) is Other "视觉设定不存在"; a failure of a later read is its Db error. A rule
// whose asset id list does not read gets an empty list; the rest is unaffected.
Result<VisualProfileDetail> load_visual_profile(db::DbConn& conn, std::string_view profile_id);
// The same under its own hold of the lock.
Result<VisualProfileDetail> load_visual_profile_locked(db::Database& db,
                                                       std::string_view profile_id);
// The profile, its rules and its themes alone, with the same failures: the conflicts, the
// directions and the evidence cards stay unread (empty).
Result<VisualProfileDetail> load_visual_profile_rules(db::DbConn& conn,
                                                      std::string_view profile_id);

// The `content_themes` text as a list: empty unless the whole text reads as an array of themes
// (every key present, none twice, numbers not null).
std::vector<ContentTheme> read_content_themes(std::string_view text);

// A compact JSON array of ids, or "[]" when it cannot be written.
std::string write_id_list(const std::vector<std::string>& ids);

}  // namespace qv::core::visual_profile
