/*
 * Lists, confirms, archives and edits stored profile versions. Each entry point takes the database
 * lock once and holds it to the end, so its checks and writes see the same state. Status governs
 * what is allowed: only a draft can be confirmed or have its rules replaced, while archiving
 * accepts any status and hides the profile from the list. Rule edits go through replace_in, which
 * runs inside the transaction that replace_draft_rules opens.
 */
#include "core/visual_profile/profile_admin.h"

#include "db/row_read.h"
#include "support/ids.h"

namespace qv::core::visual_profile {

namespace {

// A null ?1 lists the profiles of all folders. Within a folder the highest version comes first,
// and the last two sort keys settle ties. The subquery yields 0 for a profile without rules, so
// such a profile still appears.
constexpr const char* kListSql =
    "SELECT p.id, p.project_id, p.source_folder_id, p.name, p.version, p.status, p.summary, "
    "p.source_count, p.created_at, p.confirmed_at, (SELECT COUNT(*) FROM visual_profile_rules r "
    "WHERE r.profile_id = p.id), p.extractor FROM project_visual_profiles p "
    "WHERE p.status != 'archived' AND (?1 IS NULL OR p.source_folder_id = ?1) "
    "ORDER BY p.source_folder_id, p.version DESC, p.created_at DESC, p.id DESC";

// Columns are read by position, so the numbers must follow the SELECT list in kListSql. Project
// and confirmation time are the two that may be null.
Result<VisualProfileSummary> map_summary(const db::Statement& row) {
  VisualProfileSummary s;
  s.id = QV_TRY(db::read_text(row, 0));
  s.project_id = QV_TRY(db::read_opt_text(row, 1));
  s.folder_id = QV_TRY(db::read_text(row, 2));
  s.name = QV_TRY(db::read_text(row, 3));
  s.version = QV_TRY(db::read_i64(row, 4));
  s.status = QV_TRY(db::read_text(row, 5));
  s.summary = QV_TRY(db::read_text(row, 6));
  s.source_count = QV_TRY(db::read_i64(row, 7));
  s.created_at = QV_TRY(db::read_i64(row, 8));
  s.confirmed_at = QV_TRY(db::read_opt_i64(row, 9));
  s.rule_count = QV_TRY(db::read_i64(row, 10));
  s.extractor = QV_TRY(db::read_text(row, 11));
  return s;
}

Result<VisualProfileDetail> replace_in(db::DbConn& conn, std::string_view profile_id,
                                       const std::vector<RuleEdit>& edits) {
  auto status = QV_TRY(conn.query_optional(
      "SELECT status FROM project_visual_profiles WHERE id = ?1",
      [](const db::Statement& s) { return db::read_text(s, 0); }, profile_id));
  if (!status) return fail(AppError::other("视觉设定不存在"));
  // The query can fail, find no row, or fail to read the column; this unwraps the last of these
  // before the status is compared.
  if (QV_TRY(std::move(*status)) != "draft") return fail(AppError::other("只有草稿可以编辑规则"));
  if (edits.size() > kMaxDraftRules) return fail(AppError::other("规则数量超出上限（64）"));
  // Every edit is checked before the DELETE, so an invalid one is refused while the old rules are
  // still in place.
  for (const auto& e : edits) QV_TRY(parse_visual_category(e.category, e.value, e.polarity));
  QV_TRY(conn.execute("DELETE FROM visual_profile_rules WHERE profile_id = ?1", profile_id));
  // The edits are the complete new rule set: a rule left out is gone, and each one kept gets a new
  // id.
  for (const auto& e : edits) {
    QV_TRY(
        conn.execute("INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity, "
                     "confidence, supporting_asset_ids, opposing_asset_ids, confirmed_by_user) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     ids::new_ulid(conn.clock()), profile_id, e.category, e.value, e.polarity,
                     e.confidence, write_id_list(e.supporting_asset_ids),
                     write_id_list(e.opposing_asset_ids), e.confirmed_by_user));
  }
  return load_visual_profile(conn, profile_id);
}

}  // namespace

Result<std::vector<VisualProfileSummary>> visual_profile_list_blocking(
    db::Database& db, const std::optional<std::string>& folder_id) {
  auto conn = db.lock();
  return db::query_rows(conn, kListSql, map_summary, folder_id);
}

Result<VisualProfileDetail> visual_profile_confirm_blocking(db::Database& db,
                                                            std::string_view profile_id) {
  auto conn = db.lock();
  const auto detail = QV_TRY(load_visual_profile(conn, profile_id));
  // A rule value that still carries the review prefix blocks confirmation until it has been
  // edited.
  for (const auto& r : detail.rules) {
    if (r.value.starts_with(kReviewPrefix)) {
      return fail(AppError::other("品牌标注存在冲突，请核对并微调后保存"));
    }
  }
  // The status condition lets only a draft change. Zero changed rows can mean a wrong status or an
  // unknown id, and the count below tells them apart to pick the message.
  const auto changed = QV_TRY(
      conn.execute("UPDATE project_visual_profiles SET status = 'confirmed', confirmed_at = "
                   "CAST(strftime('%s','now') AS INTEGER) WHERE id = ?1 AND status = 'draft'",
                   profile_id));
  if (changed > 0) return load_visual_profile(conn, profile_id);
  const auto count = QV_TRY(conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM project_visual_profiles WHERE id = ?1", profile_id));
  if (count > 0) return fail(AppError::other("该视觉设定已确认或已归档"));
  return fail(AppError::other("视觉设定不存在"));
}

Result<void> archive_visual_profile(db::Database& db, std::string_view profile_id) {
  auto conn = db.lock();
  // There is no status condition, so archiving an already archived profile still matches its row
  // and succeeds; only an unknown id fails.
  const auto changed = QV_TRY(conn.execute(
      "UPDATE project_visual_profiles SET status = 'archived' WHERE id = ?1", profile_id));
  if (changed == 0) return fail(AppError::other("视觉规范不存在"));
  return {};
}

Result<VisualProfileDetail> replace_draft_rules(db::Database& db, std::string_view profile_id,
                                                const std::vector<RuleEdit>& edits) {
  auto conn = db.lock();
  // Deleting and inserting must take effect together, or a failed insert would leave the draft
  // with only some of its rules.
  auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));
  // The detail is loaded before the commit, on the same connection, so it already shows the new
  // rules. It is returned only if the commit succeeds.
  auto detail = QV_TRY(replace_in(conn, profile_id, edits));
  QV_TRY(tx.commit());
  return detail;
}

}  // namespace qv::core::visual_profile
