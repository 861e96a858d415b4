/*
 * Runs the two database steps on either side of a cloud extraction. The first takes a folder's
 * pictures with their latest captions, turns them into cards and refuses unless the set is
 * complete enough to extract from. The second checks the folder again, converts the returned text
 * against those same cards and saves and reloads the result. Each takes the database lock itself,
 * so the caller must carry the cards from one to the other.
 */
#include "core/visual_profile/cloud_extraction.h"

#include <algorithm>
#include <set>

#include "core/visual_profile/cloud_draft.h"

namespace qv::core::visual_profile {

Result<FrozenEvidence> freeze_cloud_evidence(
    db::Database& db, const ProviderTable& providers, std::string_view folder_id,
    const std::optional<std::vector<std::string>>& expected_asset_ids) {
  auto conn = db.lock();
  FrozenEvidence out;
  out.folder_name = QV_TRY(check_source_folder(conn, folder_id));
  const auto rows = QV_TRY(select_source_assets(conn, std::string(folder_id), {}));
  // Comparing sets ignores order and repeated ids, so expecting a, b, b matches a folder holding a
  // and b.
  if (expected_asset_ids) {
    const std::set<std::string> expected(expected_asset_ids->begin(), expected_asset_ids->end());
    std::set<std::string> present;
    for (const auto& r : rows) present.insert(r.id);
    if (expected != present) {
      return fail(AppError::other("品牌图片已发生变化，请重新查看后再总结"));
    }
    for (const auto& r : rows) {
      const auto reading =
          r.caption_payload ? read_caption_payload(*r.caption_payload) : std::nullopt;
      if (!reading || !is_brand_observation(*reading)) {
        return fail(AppError::other("需要补齐可保留品牌标注的图片分析，请重新开始提炼"));
      }
    }
  }
  out.cards = build_evidence_cards(providers, rows);
  const auto effective =
      static_cast<std::size_t>(std::count_if(out.cards.begin(), out.cards.end(), is_effective));
  // Captionless rows yield no card, so comparing with the row count catches them as well as empty
  // cards.
  if (expected_asset_ids && effective != rows.size()) {
    return fail(AppError::other("还有图片尚未分析完成，请稍后重试"));
  }
  if (effective == 0) {
    return fail(AppError::other("还没有可用的品牌图片（" + std::to_string(effective) +
                                "/1），请添加图片后再试。"));
  }
  QV_TRY(check_evidence_privacy(out.cards, rows));
  return out;
}

Result<VisualProfileDetail> store_cloud_draft(db::Database& db, std::string_view folder_id,
                                              const std::vector<VisualEvidenceCard>& cards,
                                              std::string_view draft_text) {
  auto conn = db.lock();
  // The folder may have been renamed or deleted since the freeze, because the lock was released
  // between the halves.
  const auto name = QV_TRY(check_source_folder(conn, folder_id));
  const auto draft = QV_TRY(convert_cloud_draft(draft_text, cards, folder_id, false, conn.clock()));
  const auto effective = std::count_if(cards.begin(), cards.end(), is_effective);
  const std::string payload = serialize_evidence_cards(cards).value_or("[]");
  const auto id = QV_TRY(
      save_visual_profile_version(conn, folder_id, name, draft, payload, effective, "cloud_model"));
  return load_visual_profile(conn, id);
}

}  // namespace qv::core::visual_profile
