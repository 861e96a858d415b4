// Reading a visual profile version from the library database: the profile row, its rules in the
// order every reader shows them, and its content themes. A version is never changed once it is
// confirmed, so two reads of a confirmed profile agree.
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
};

// The parts of a profile that its capsule is built from.
struct VisualProfileDetail {
  VisualProfileSummary profile;
  std::string source_scope_hash;
  // Highest confidence first, then by category, then by text (bytes).
  std::vector<VisualRule> rules;
  // In stored order; empty when the stored text does not read whole.
  std::vector<ContentTheme> content_themes;

  friend bool operator==(const VisualProfileDetail&, const VisualProfileDetail&) = default;
};

// Loads a profile of any status on the caller's held connection. An unknown id (or a row that
// cannot be read) is Other "视觉设定不存在"; a failure of a later read is its Db error. A rule
// whose asset id list does not read gets an empty list; the rest is unaffected.
Result<VisualProfileDetail> load_visual_profile(db::DbConn& conn, std::string_view profile_id);

// The `content_themes` text as a list: empty unless the whole text reads as an array of themes
// (every key present, none twice, numbers not null).
std::vector<ContentTheme> read_content_themes(std::string_view text);

}  // namespace qv::core::visual_profile
