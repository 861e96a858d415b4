/*
 * Derives a draft profile from the captions of a folder's pictures by counting how often values
 * agree, and previews which pictures can contribute. visual_profile_extract_blocking builds the
 * cards, hands them to draft_from_cards and saves the result. draft_from_cards collects value and
 * asset pairs from the effective cards, and group_by_value ranks them by frequency. The shares of
 * the leading groups then decide between a rule, a conflict and nothing. The preview applies its
 * own caption test and writes nothing.
 */
#include "core/visual_profile/local_extraction.h"

#include <algorithm>
#include <array>
#include <map>

#include "support/ids.h"
#include "support/unicode.h"

namespace qv::core::visual_profile {

namespace {

// The failure message in visual_profile_extract_blocking spells out "/5", so the two have to
// change together.
constexpr std::size_t kMinEffectiveCards = 5;
// The limits are inclusive. Rule and conflict shares are taken over a category's observations, the
// direction share over the effective cards.
constexpr double kRuleShare = 0.6;
constexpr double kConflictShare = 0.25;
constexpr double kDirectionShare = 0.2;
constexpr std::size_t kMaxDirections = 3;

// Dimension-fed categories, in the order a card's observations are taken.
constexpr std::array<std::string_view, 4> kDimensionCategories = {"composition", "light", "palette",
                                                                  "mood"};

struct SectionCategory {
  std::string_view title;
  std::string_view category;
};
constexpr std::array<SectionCategory, 5> kSectionCategories = {{{"材质", "material"},
                                                                {"笔触", "material"},
                                                                {"类型", "medium"},
                                                                {"媒介", "medium"},
                                                                {"版式", "layout"}}};

constexpr std::array<std::string_view, 5> kThemeTitles = {"内容主题", "主体", "内容", "题材",
                                                          "主题"};
constexpr std::array<std::string_view, 5> kThemeSeparators = {"、", ",", "，", "；", ";"};

std::string trimmed(std::string_view t) { return std::string(text::trim_white_space(t)); }

// Cuts at every separator and returns views into the body, which must outlive them. Stepping by
// single bytes is sound because a UTF-8 separator cannot match in the middle of another character.
// "a、b" gives "a" and "b"; a trailing separator or an empty body yields an empty piece, which the
// caller drops.
std::vector<std::string_view> split_items(std::string_view body) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size();) {
    std::size_t sep = 0;
    for (auto s : kThemeSeparators) {
      if (body.substr(i).starts_with(s)) {
        sep = s.size();
        break;
      }
    }
    if (sep == 0) {
      ++i;
      continue;
    }
    out.push_back(body.substr(start, i - start));
    i += sep;
    start = i;
  }
  out.push_back(body.substr(start));
  return out;
}

// Gathers the ids of all groups but one as the opposing side. Groups of 3, 1 and 1 with skip 0
// give the two ids of the smaller groups.
std::vector<std::string> concat_other(const std::vector<ValueGroup>& groups, std::size_t skip) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == skip) continue;
    out.insert(out.end(), groups[i].asset_ids.begin(), groups[i].asset_ids.end());
  }
  return out;
}

std::string dimension(const VisualEvidenceCard& card, const char* key) {
  auto it = card.dimensions.find(key);
  return it == card.dimensions.end() ? std::string() : it->second;
}

}  // namespace

// Ids stay in input order within a group, and an asset paired twice with one value is listed and
// counted twice. (warm, a), (cold, b), (warm, c) becomes warm with a and c, then cold with b.
std::vector<ValueGroup> group_by_value(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::map<std::string, std::vector<std::string>> by_value;
  for (const auto& [value, asset] : pairs) by_value[value].push_back(asset);
  std::vector<ValueGroup> groups;
  groups.reserve(by_value.size());
  for (auto& [value, assets] : by_value) groups.push_back({value, std::move(assets)});
  // The map already orders values by bytes, so a stable sort by count keeps that for ties.
  std::stable_sort(groups.begin(), groups.end(), [](const ValueGroup& a, const ValueGroup& b) {
    return a.asset_ids.size() > b.asset_ids.size();
  });
  return groups;
}

ProfileDraft draft_from_cards(std::string_view folder_id,
                              const std::vector<VisualEvidenceCard>& cards, const Clock& clock) {
  // Holds pointers into the caller's vector, which stays unchanged for the whole call.
  std::vector<const VisualEvidenceCard*> effective;
  for (const auto& c : cards) {
    if (is_effective(c)) effective.push_back(&c);
  }

  // Observations by category; the map walks the categories in name order.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> observed;
  std::vector<std::pair<std::string, std::string>> theme_items;
  for (const auto* card : effective) {
    for (auto category : kDimensionCategories) {
      auto it = card->dimensions.find(std::string(category));
      if (it == card->dimensions.end()) continue;
      // A blank value adds no observation, so it does not enlarge the total that the shares are
      // divided by.
      if (auto v = trimmed(it->second); !v.empty()) {
        observed[std::string(category)].emplace_back(std::move(v), card->asset_id);
      }
    }
    for (const auto& section : card->sections) {
      const auto title = text::trim_white_space(section.title);
      // Two titles can feed one category: a card with both "材质" and "笔触" adds two "material"
      // observations. Shares therefore count observations, not cards.
      for (const auto& sc : kSectionCategories) {
        if (title != sc.title) continue;
        if (auto v = trimmed(section.body); !v.empty()) {
          observed[std::string(sc.category)].emplace_back(std::move(v), card->asset_id);
        }
      }
      if (std::find(kThemeTitles.begin(), kThemeTitles.end(), title) != kThemeTitles.end()) {
        for (auto piece : split_items(section.body)) {
          if (auto v = trimmed(piece); !v.empty())
            theme_items.emplace_back(std::move(v), card->asset_id);
        }
      }
    }
  }

  ProfileDraft draft;
  for (const auto& [category, pairs] : observed) {
    const auto groups = group_by_value(pairs);
    // Neither the division nor groups[0] can fail, since a category enters the map only together
    // with its first observation.
    const double total = static_cast<double>(pairs.size());
    const double share0 = static_cast<double>(groups[0].asset_ids.size()) / total;
    // With five observations split 3 to 2, the leading share is 0.6 and just makes a rule with
    // confidence 0.6; the other two ids become its opposition.
    if (share0 >= kRuleShare) {
      draft.rules.push_back(VisualRule{.id = ids::new_ulid(clock),
                                       .category = category,
                                       .value = groups[0].value,
                                       .polarity = "prefer",
                                       .confidence = share0,
                                       .supporting_asset_ids = groups[0].asset_ids,
                                       .opposing_asset_ids = concat_other(groups, 0),
                                       .confirmed_by_user = false});
    } else if (groups.size() > 1 &&
               static_cast<double>(groups[1].asset_ids.size()) / total >= kConflictShare) {
      // Reached when no value dominates but the runner-up is strong: a split of 2, 1, 1 gives 0.5
      // and 0.25 and is recorded as a conflict. Five values seen twice each give 0.2 and 0.2, and
      // the category leaves no trace in the draft. Third and later values are not listed.
      draft.conflicts.push_back(EvidenceConflict{
          .description = category + ": " + groups[0].value + " vs " + groups[1].value,
          .side_a = {groups[0].value, groups[0].asset_ids},
          .side_b = {groups[1].value, groups[1].asset_ids}});
    }
  }

  // Themes have no minimum share: one that makes up 2 of 4 items is kept with 0.5, and one seen
  // once with 0.25. Without items there are no groups, so nothing is divided by zero.
  const auto themes = group_by_value(theme_items);
  for (const auto& g : themes) {
    const double share =
        static_cast<double>(g.asset_ids.size()) / static_cast<double>(theme_items.size());
    draft.content_themes.push_back({g.value, g.asset_ids, share, share});
  }

  // Each effective card falls under exactly one palette and mood pair. A missing dimension counts
  // as empty text, so a card with neither is keyed "|".
  std::map<std::string, std::vector<std::string>> keyed;
  for (const auto* card : effective) {
    keyed[dimension(*card, "palette") + "|" + dimension(*card, "mood")].push_back(card->asset_id);
  }
  // A single shared key offers no alternative to choose from, so no directions are proposed.
  if (keyed.size() >= 2) {
    std::vector<ValueGroup> keys;
    for (auto& [key, assets] : keyed) keys.push_back({key, std::move(assets)});
    std::stable_sort(keys.begin(), keys.end(), [](const ValueGroup& a, const ValueGroup& b) {
      return a.asset_ids.size() > b.asset_ids.size();
    });
    for (std::size_t i = 0; i < keys.size() && draft.candidate_directions.size() < kMaxDirections;
         ++i) {
      const auto n = keys[i].asset_ids.size();
      // Of 12 cards split 6, 4 and 2, the last group has about 0.17 and is dropped. With five
      // cards under five different keys each has 0.2 and qualifies, and the cap then keeps the
      // first three in byte order of their keys.
      if (static_cast<double>(n) / static_cast<double>(effective.size()) < kDirectionShare) {
        continue;
      }
      draft.candidate_directions.push_back({keys[i].value, std::to_string(n) + " 张素材支持此方向",
                                            keys[i].asset_ids, concat_other(keys, i)});
    }
  }

  // The hash covers every card passed in, including those that were not effective and had no say
  // in the draft.
  draft.source_scope_hash = compute_source_scope_hash(folder_id, cards);
  draft.summary = std::to_string(effective.size()) + " 张有效反推素材；" +
                  std::to_string(draft.rules.size()) + " 条视觉规则，" +
                  std::to_string(draft.conflicts.size()) + " 处冲突，" +
                  std::to_string(draft.content_themes.size()) + " 个内容主题。";
  return draft;
}

Result<VisualProfileCoverage> visual_profile_preview_blocking(db::Database& db,
                                                              std::string_view folder_id) {
  auto conn = db.lock();
  VisualProfileCoverage out;
  out.folder_id = std::string(folder_id);
  out.folder_name = QV_TRY(check_source_folder(conn, folder_id));
  const auto rows = QV_TRY(select_source_assets(conn, std::string(folder_id), {}));
  for (const auto& row : rows) {
    out.asset_ids.push_back(row.id);
    if (row.caption_payload) {
      const auto reading = read_caption_payload(*row.caption_payload);
      if (reading && is_brand_observation(*reading) && reading->effective()) {
        ++out.effective;
        continue;
      }
    }
    // Each row is either counted as effective or listed here, so the two always add up to
    // in_folder. A caption that exists but does not serve gets the first reason, a picture without
    // one the second.
    out.missing.push_back(
        {row.id, row.name, row.caption_id ? "brand_observation_required" : "no_caption"});
  }
  out.in_folder = static_cast<std::int64_t>(rows.size());
  out.min_required = 1;
  return out;
}

Result<VisualProfileDetail> visual_profile_extract_blocking(db::Database& db,
                                                            const ProviderTable& providers,
                                                            std::string_view folder_id) {
  auto conn = db.lock();
  const auto name = QV_TRY(check_source_folder(conn, folder_id));
  const auto rows = QV_TRY(select_source_assets(conn, std::string(folder_id), {}));
  const auto cards = build_evidence_cards(providers, rows);
  const auto effective =
      static_cast<std::size_t>(std::count_if(cards.begin(), cards.end(), is_effective));
  // Checked before drafting, so a folder with four effective cards is refused with "4/5" and
  // nothing is written.
  if (effective < kMinEffectiveCards) {
    return fail(
        AppError::other("有效反推素材不足（" + std::to_string(effective) +
                        "/5）。请先在该文件夹整理并反推素材；不会自动补反推，也不会上传图片。"));
  }
  auto draft = draft_from_cards(folder_id, cards, conn.clock());
  // Has to come before the save: a failure here returns while nothing has been stored.
  QV_TRY(check_evidence_privacy(cards, rows));
  const std::string payload = serialize_evidence_cards(cards).value_or("[]");
  // The saved count is that of the effective cards, while the payload is made from all of them.
  const auto id =
      QV_TRY(save_visual_profile_version(conn, folder_id, name, draft, payload,
                                         static_cast<std::int64_t>(effective), "local_baseline"));
  return load_visual_profile(conn, id);
}

}  // namespace qv::core::visual_profile
