// The visual profile capsule: the summary of a confirmed visual profile that generation jobs and
// their generation records carry. This unit holds the record and its JSON forms only; capsules
// are built from profiles elsewhere.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::visual_profile {

struct VisualRuleValue {
  std::string category;
  std::string value;
  std::string polarity;

  friend bool operator==(const VisualRuleValue&, const VisualRuleValue&) = default;

  // Object {"category","value","polarity"} or the array of the three values.
  static constexpr auto json_record =
      json::record({.name = "VisualRuleValue"}, json::field("category", &VisualRuleValue::category),
                   json::field("value", &VisualRuleValue::value),
                   json::field("polarity", &VisualRuleValue::polarity));
};

struct VisualProfileCapsule {
  std::uint8_t schema_version = 1;
  std::string profile_id;
  std::int64_t version = 0;
  std::string source_scope_hash;
  std::string summary;
  std::vector<VisualRuleValue> must;
  std::vector<VisualRuleValue> prefer;
  std::vector<VisualRuleValue> avoid;
  std::vector<std::string> content_themes;
  std::string hash;

  friend bool operator==(const VisualProfileCapsule&, const VisualProfileCapsule&) = default;

  // All ten members are required; other members are ignored. The array of the ten values in
  // field order is read too. Written in field order: the compact form.
  static constexpr auto json_record =
      json::record({.name = "VisualProfileCapsule"},
                   json::field("schemaVersion", &VisualProfileCapsule::schema_version),
                   json::field("profileId", &VisualProfileCapsule::profile_id),
                   json::field("version", &VisualProfileCapsule::version),
                   json::field("sourceScopeHash", &VisualProfileCapsule::source_scope_hash),
                   json::field("summary", &VisualProfileCapsule::summary),
                   json::field("must", &VisualProfileCapsule::must),
                   json::field("prefer", &VisualProfileCapsule::prefer),
                   json::field("avoid", &VisualProfileCapsule::avoid),
                   json::field("contentThemes", &VisualProfileCapsule::content_themes),
                   json::field("hash", &VisualProfileCapsule::hash));
};

// The capsule held by a stored JSON value, or nothing when the value does not read as one.
// A member given twice can only be refused where the text is parsed.
std::optional<VisualProfileCapsule> read_capsule_value(const nlohmann::json& value);

// The compact form as a value: members in field order, rules as {"category","value","polarity"}.
nlohmann::ordered_json capsule_json(const VisualProfileCapsule& capsule);

// The value form, for embedding in a larger value: the same ten members, which come out in
// ascending order of their names wherever the value is written.
nlohmann::json write_visual_profile_capsule(const VisualProfileCapsule& capsule);

// The text the capsule hash is taken over: no white space, object members sorted by the UTF-8
// bytes of their keys, only what JSON requires escaped (lower-case \u00xx for other control
// characters), non-ASCII text as is. The same text as Python's
// json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False) for values without
// floating-point numbers. Text that is not valid UTF-8 is written with U+FFFD in its place.
std::string canonical_json(const nlohmann::json& value);

// The lower-case hex SHA-256 of the canonical text of the capsule's nine members other than
// `hash`.
std::string capsule_hash(const VisualProfileCapsule& capsule);

// Builds the capsule of a confirmed profile under one hold of the database lock: rules split by
// polarity in load order with their texts trimmed of Unicode white space, theme texts trimmed
// with the blank ones left out, and the hash. Other "视觉设定不存在" for an unknown id,
// "只有已确认的视觉设定可以用于生成" for a draft or archived profile, Db for a failed read.
Result<VisualProfileCapsule> load_confirmed_visual_profile_capsule(db::Database& db,
                                                                   std::string_view profile_id);

}  // namespace qv::core::visual_profile
