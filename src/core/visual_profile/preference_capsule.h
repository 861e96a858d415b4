// The JSON forms of the preference capsule that cloud agent runs take (facts the user prefers,
// wants avoided, and how the user likes to work, for one project and a validity window), and of
// the reference to one visual profile version that a workflow card takes. Only the forms: the
// consumers check the content (fact counts, categories, scope, window).
//
// Each record reads from an object by key (listed keys required except "projectId", a key given
// twice refused where the text is parsed, other keys skipped) or from an array of its values in
// field order. Integers must be written without fraction or exponent and lie in range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_record.h"

namespace qv::core::visual_profile {

struct PreferenceScope {
  // None for a capsule bound to no project (a missing key and null alike).
  std::optional<std::string> project_id;

  friend bool operator==(const PreferenceScope&, const PreferenceScope&) = default;

  static constexpr auto json_record = json::record(
      {.name = "PreferenceScope"}, json::field("projectId", &PreferenceScope::project_id));
};

struct PreferenceFact {
  std::string category;
  std::string value;
  // Any number; written in its shortest form with a fraction ("1.0"), null when not finite.
  double confidence = 0;
  std::uint32_t evidence_count = 0;
  // Whether the user stated the fact.
  bool explicit_ = false;

  friend bool operator==(const PreferenceFact&, const PreferenceFact&) = default;

  using R = PreferenceFact;
  static constexpr auto json_record = json::record(
      {.name = "PreferenceFact"}, json::field("category", &R::category),
      json::field("value", &R::value), json::field("confidence", &R::confidence),
      json::field("evidenceCount", &R::evidence_count), json::field("explicit", &R::explicit_));
};

struct PreferenceCapsule {
  std::uint8_t schema_version = 0;
  PreferenceScope scope;
  std::vector<PreferenceFact> preferred;
  std::vector<PreferenceFact> avoid;
  std::vector<PreferenceFact> workflow;
  // RFC 3339 date-times, as the consumers read them.
  std::string generated_at;
  std::string expires_at;

  friend bool operator==(const PreferenceCapsule&, const PreferenceCapsule&) = default;

  using R = PreferenceCapsule;
  static constexpr auto json_record = json::record(
      {.name = "PreferenceCapsule"}, json::field("schemaVersion", &R::schema_version),
      json::field("scope", &R::scope), json::field("preferred", &R::preferred),
      json::field("avoid", &R::avoid), json::field("workflow", &R::workflow),
      json::field("generatedAt", &R::generated_at), json::field("expiresAt", &R::expires_at));
};

// A visual profile version named by a workflow card; only read.
struct WorkflowVisualProfile {
  std::string profile_id;
  std::int64_t version = 0;

  friend bool operator==(const WorkflowVisualProfile&, const WorkflowVisualProfile&) = default;

  static constexpr auto json_record =
      json::record({.name = "WorkflowVisualProfile"},
                   json::field("profileId", &WorkflowVisualProfile::profile_id),
                   json::field("version", &WorkflowVisualProfile::version));
};

}  // namespace qv::core::visual_profile
