/*
 * Gathers caption evidence for a picked set of pictures and stores a cloud-written draft as a
 * profile version. collect_input_evidence turns ids into evidence cards, check_input_arguments
 * bounds the caller's texts, and store_input_draft converts the draft against the cards and saves
 * both. They share no state but the database: the cards reach the last step as an argument.
 */
#include "core/visual_profile/input_extraction.h"

#include <set>

#include "core/projects/caption_list.h"
#include "core/visual_profile/cloud_draft.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::visual_profile {

Result<InputEvidence> collect_input_evidence(db::Database& db, const ProviderTable& providers,
                                             const std::vector<std::string>& asset_ids,
                                             bool strict) {
  const std::set<std::string> distinct(asset_ids.begin(), asset_ids.end());
  // The set drops repeated ids, so a smaller set means a duplicate: a, a, b gives 2 against 3 and
  // is refused. The message spells out 500 and has to change with kMaxInputPictures.
  if (distinct.size() < asset_ids.size() || asset_ids.size() > kMaxInputPictures) {
    return fail(AppError::other("图片范围无效，最多 500 张"));
  }
  auto conn = db.lock();
  const auto rows = QV_TRY(select_source_assets(conn, std::nullopt, asset_ids));
  // The ids are distinct by now, so fewer rows than ids means at least one picture has no row.
  if (rows.size() < asset_ids.size()) return fail(AppError::other("输入图片已丢失，请重新选择"));
  InputEvidence out;
  for (const auto& row : rows) {
    if (row.caption_id && row.caption_payload) {
      const auto reading = read_caption_payload(*row.caption_payload);
      if (reading && is_brand_observation(*reading)) {
        auto card = build_evidence_card(providers, row.id, *row.caption_id, *row.caption_payload,
                                        row.source);
        if (is_effective(card)) {
          out.cards.push_back(std::move(card));
          continue;
        }
      }
    }
    out.unusable_asset_ids.push_back(row.id);
  }
  if (strict && !out.unusable_asset_ids.empty()) {
    return fail(AppError::other("请先完成所有输入图片的品牌观察"));
  }
  QV_TRY(check_evidence_privacy(out.cards, rows));
  return out;
}

Result<void> check_input_arguments(std::string_view scope_key, std::string_view name,
                                   const std::vector<std::string>& asset_ids,
                                   std::string_view requirements) {
  // The key is bounded in bytes but the name and requirements in Unicode scalars, so a name of 80
  // Chinese characters passes although it takes 240 bytes in UTF-8.
  const bool ok = !scope_key.empty() && scope_key.size() <= 200 && !text::is_blank(name) &&
                  text::scalar_count(name) <= 80 && text::scalar_count(requirements) <= 4000 &&
                  (!asset_ids.empty() || !text::is_blank(requirements));
  if (!ok) return fail(AppError::other("请提供图片或 4000 字以内的视觉要求"));
  return {};
}

Result<VisualProfileDetail> store_input_draft(db::Database& db, std::string_view scope_key,
                                              std::string_view name, std::string_view requirements,
                                              const std::vector<VisualEvidenceCard>& cards,
                                              std::string_view draft_text) {
  const std::string scope = "workflow:" + std::string(scope_key);
  const std::string wanted(text::trim_white_space(requirements));
  auto draft = QV_TRY(convert_cloud_draft(draft_text, cards, scope, !wanted.empty(), db.clock()));
  if (draft.rules.empty()) {
    return fail(AppError::other("未提炼出可用的视觉规则，请补充图片或文字"));
  }
  // Mixing in the trimmed requirements gives the same pictures a different hash when the wishes
  // differ; spaces around the text make no difference.
  draft.source_scope_hash = sha256_hex(draft.source_scope_hash + "\n" + wanted);
  auto list = projects::captions_to_json_list(cards);
  if (!list) return fail(AppError::other(list.error()));
  // Keys in byte order at every depth: "cards", "requirements", "schemaVersion".
  const nlohmann::json payload = {
      {"cards", std::move(*list)}, {"requirements", wanted}, {"schemaVersion", 2}};
  auto payload_text = json::write_compact(payload);
  if (!payload_text) return fail(AppError::other(payload_text.error()));
  // The lock is taken only once conversion and serialization have succeeded, and it covers both
  // the save and the read back.
  auto conn = db.lock();
  const auto id = QV_TRY(save_visual_profile_version(
      conn, scope, std::string(text::trim_white_space(name)), draft, *payload_text,
      static_cast<std::int64_t>(cards.size()), "cloud_model"));
  return load_visual_profile(conn, id);
}

}  // namespace qv::core::visual_profile
