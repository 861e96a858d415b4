/*
 * Turns the JSON text of a cloud model's draft into a ProfileDraft. The text is parsed strictly
 * and its schema version checked; then rules, themes, conflicts and directions are copied with
 * their asset ids filtered down to those of the given evidence cards. Counts are capped, most
 * texts cut and scores clamped, so the size and ranges of the result do not depend on the model
 * keeping to them.
 */
#include "core/visual_profile/cloud_draft.h"

#include <algorithm>
#include <unordered_set>

#include "support/ids.h"
#include "support/json_read.h"
#include "support/unicode.h"

namespace qv::core::visual_profile {

namespace {

// This limit counts rules before filtering, the one for themes counts after it. Of 70 rules whose
// first 10 lack support, 54 are kept and the last 6 are never looked at; of 70 such themes all 60
// supported ones are kept.
constexpr std::size_t kRulesLookedAt = 64;
constexpr std::size_t kThemesKept = 64;
constexpr std::size_t kConflictsKept = 32;
constexpr std::size_t kDirectionsKept = 3;

using AllowedSet = std::unordered_set<std::string_view>;

// Keeps the order and any repeated ids. The set holds views into the cards' ids, so the cards must
// outlive it.
std::vector<std::string> allowed_only(const std::vector<std::string>& ids,
                                      const AllowedSet& allowed) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (allowed.contains(id)) out.push_back(id);
  }
  return out;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The limit counts Unicode scalar values and not bytes, so 200 Chinese characters pass a limit of
// 200 uncut.
std::string trim_cut(std::string_view t, std::size_t max) {
  return std::string(text::truncate_scalars(text::trim_white_space(t), max));
}

}  // namespace

// No member of a draft is optional in the reader's sense, so null is refused by type everywhere.
std::expected<CloudDraft, std::string> read_cloud_draft(std::string_view text) {
  auto doc = json::parse_json(text, {.duplicate_keys = json::DuplicateKeys::kRefuse});
  if (!doc) return std::unexpected(doc.error());
  return json::read_json<CloudDraft>(*doc);
}

Result<ProfileDraft> convert_cloud_draft(std::string_view draft_text,
                                         const std::vector<VisualEvidenceCard>& cards,
                                         std::string_view scope, bool allow_unsupported_rules,
                                         const Clock& clock) {
  auto read = read_cloud_draft(draft_text);
  if (!read) return fail(AppError::other("云端提炼结果无法解析: " + read.error()));
  const CloudDraft& draft = *read;
  if (draft.schema_version != 1) {
    return fail(AppError::other("云端提炼结果版本不支持: " + std::to_string(draft.schema_version)));
  }
  AllowedSet allowed;
  allowed.reserve(cards.size());
  for (const auto& c : cards) allowed.insert(c.asset_id);

  ProfileDraft out;
  const auto looked = std::min(draft.visual_rules.size(), kRulesLookedAt);
  for (std::size_t i = 0; i < looked; ++i) {
    const CloudRule& r = draft.visual_rules[i];
    auto supporting = allowed_only(r.supporting_asset_ids, allowed);
    // Stands before the category check: an unsupported rule with an unknown category is merely
    // skipped, while one that would be kept makes the whole conversion fail.
    if (supporting.empty() && !allow_unsupported_rules) continue;
    QV_TRY(parse_visual_category(r.category, r.value, r.polarity));
    out.rules.push_back(
        VisualRule{.id = ids::new_ulid(clock),
                   .category = r.category,
                   .value = std::string(text::trim_white_space(r.value)),
                   .polarity = r.polarity,
                   .confidence = clamp01(r.confidence),
                   .supporting_asset_ids = std::move(supporting),
                   .opposing_asset_ids = allowed_only(r.opposing_asset_ids, allowed),
                   .confirmed_by_user = false});
  }
  for (const auto& t : draft.content_themes) {
    if (out.content_themes.size() >= kThemesKept) break;
    auto supporting = allowed_only(t.supporting_asset_ids, allowed);
    // Themes always need support; allow_unsupported_rules has no effect on them.
    if (supporting.empty()) continue;
    out.content_themes.push_back({trim_cut(t.value, 200), std::move(supporting),
                                  clamp01(t.coverage), clamp01(t.confidence)});
  }
  // A conflict is kept even if filtering leaves a side without ids.
  for (std::size_t i = 0; i < std::min(draft.conflicts.size(), kConflictsKept); ++i) {
    const auto& c = draft.conflicts[i];
    out.conflicts.push_back({trim_cut(c.description, 300),
                             {c.side_a.value, allowed_only(c.side_a.asset_ids, allowed)},
                             {c.side_b.value, allowed_only(c.side_b.asset_ids, allowed)}});
  }
  for (std::size_t i = 0; i < std::min(draft.candidate_directions.size(), kDirectionsKept); ++i) {
    const auto& d = draft.candidate_directions[i];
    out.candidate_directions.push_back({trim_cut(d.label, 120), trim_cut(d.summary, 200),
                                        allowed_only(d.supporting_asset_ids, allowed),
                                        allowed_only(d.opposing_asset_ids, allowed)});
  }
  // Depends on the scope and the cards alone, not on what the model answered.
  out.source_scope_hash = compute_source_scope_hash(scope, cards);
  // Trimming comes first, so a summary of white space also gets the generated text. It counts the
  // rules kept: 10 received and 3 skipped give 7.
  if (auto s = trim_cut(draft.summary, 300); !s.empty()) {
    out.summary = std::move(s);
  } else {
    out.summary = "云端模型提炼；" + std::to_string(out.rules.size()) + " 条视觉规则。";
  }
  return out;
}

}  // namespace qv::core::visual_profile
