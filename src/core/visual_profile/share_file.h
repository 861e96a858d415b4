// Share files: a confirmed profile's name, summary, version and rules as a small JSON file that
// another user imports as a draft of its own. Nothing of the source pictures travels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/visual_profile/capsule.h"
#include "core/visual_profile/profile_store.h"

namespace qv::core::visual_profile {

inline constexpr std::string_view kShareFormat = "quorvelle.visual-profile";
inline constexpr std::size_t kMaxShareBytes = 262'144;

struct VisualProfileShare {
  std::string format;
  std::uint8_t schema_version = 1;
  std::string name;
  std::string summary;
  std::int64_t source_version = 0;
  std::vector<VisualRuleValue> rules;

  using R = VisualProfileShare;
  // Every member required, no other allowed.
  static constexpr auto json_record = json::record(
      {.name = "VisualProfileShare", .unknown_keys = json::UnknownKeys::kRefuse},
      json::field("format", &R::format), json::field("schemaVersion", &R::schema_version),
      json::field("name", &R::name), json::field("summary", &R::summary),
      json::field("sourceVersion", &R::source_version), json::field("rules", &R::rules));
};

// The file's text: two-space indent, UTF-8 as is, no final line feed.
std::string write_share_text(const VisualProfileDetail& detail);

// Writes the share file of a confirmed profile. The file is replaced through a sibling temporary,
// so a failed write leaves what was there.
Result<void> export_visual_profile(db::Database& db, std::string_view profile_id,
                                   const std::filesystem::path& path);

// Checks the text whole before it takes the lock, then stores a version-1 draft in a scope of
// its own ("import:" + id) in one transaction.
Result<VisualProfileDetail> import_visual_profile(db::Database& db, std::string_view content);

}  // namespace qv::core::visual_profile
