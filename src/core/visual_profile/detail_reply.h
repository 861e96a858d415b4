// The one JSON form in which every command that answers with a whole profile sends it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/visual_profile/profile_store.h"

namespace qv::core::visual_profile {

// The profile detail reply: the twelve summary keys, then the evidence and the four lists.
struct VisualProfileDetailReply {
  // From here to the confirmation time the values come from the nested summary; the members after
  // that come from the detail itself.
  std::string id;
  std::optional<std::string> project_id;
  std::string folder_id;
  std::string name;
  // The zero defaults just keep a fresh reply defined, since detail_reply overwrites all of these
  // numbers.
  std::int64_t version = 0;
  std::string status;
  std::string extractor;
  std::string summary;
  std::int64_t source_count = 0;
  std::int64_t rule_count = 0;
  std::int64_t created_at = 0;
  // Copied as an optional, so an absent time stays distinct from a time of 0.
  std::optional<std::int64_t> confirmed_at;
  std::string source_scope_hash;
  std::vector<std::string> source_asset_ids;
  std::optional<std::string> source_requirements;
  // These lists reuse the store's own element types and are moved over whole, so changing one of
  // those types also changes this reply.
  std::vector<VisualRule> rules;
  std::vector<ContentTheme> content_themes;
  std::vector<EvidenceConflict> conflicts;
  std::vector<CandidateDirection> candidate_directions;

  using R = VisualProfileDetailReply;
  // Keys are spelled out separately from the member names, so renaming a member leaves the JSON
  // alone. A new member needs both an entry here and an assignment in detail_reply.
  static constexpr auto json_record = json::record(
      {.name = "VisualProfileDetailReply"}, json::field("id", &R::id),
      json::field("projectId", &R::project_id), json::field("folderId", &R::folder_id),
      json::field("name", &R::name), json::field("version", &R::version),
      json::field("status", &R::status), json::field("extractor", &R::extractor),
      json::field("summary", &R::summary), json::field("sourceCount", &R::source_count),
      json::field("ruleCount", &R::rule_count), json::field("createdAt", &R::created_at),
      json::field("confirmedAt", &R::confirmed_at),
      json::field("sourceScopeHash", &R::source_scope_hash),
      json::field("sourceAssetIds", &R::source_asset_ids),
      json::field("sourceRequirements", &R::source_requirements), json::field("rules", &R::rules),
      json::field("contentThemes", &R::content_themes), json::field("conflicts", &R::conflicts),
      json::field("candidateDirections", &R::candidate_directions));
};

// Takes the detail by value: pass a temporary or a moved object to spare copying its lists.
VisualProfileDetailReply detail_reply(VisualProfileDetail detail);

// The reply's compact JSON text.
std::string write_visual_profile_detail(const VisualProfileDetail& detail);

}  // namespace qv::core::visual_profile
