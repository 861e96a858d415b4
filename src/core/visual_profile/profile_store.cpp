#include "core/visual_profile/profile_store.h"

#include "db/row_read.h"
#include "support/json_read.h"

namespace qv::core::visual_profile {

namespace {

constexpr const char* kProfileSql =
    "SELECT p.id, p.project_id, p.source_folder_id, p.name, p.version, p.status, p.summary, "
    "p.source_count, p.created_at, p.confirmed_at, (SELECT COUNT(*) FROM visual_profile_rules r "
    "WHERE r.profile_id = p.id), p.source_scope_hash, p.extractor FROM project_visual_profiles p "
    "WHERE p.id = ?1";

constexpr const char* kRulesSql =
    "SELECT category, value, polarity, confidence, supporting_asset_ids, opposing_asset_ids, "
    "confirmed_by_user FROM visual_profile_rules WHERE profile_id = ?1 ORDER BY confidence DESC, "
    "category, value";

struct ProfileRow {
  VisualProfileSummary summary;
  std::string source_scope_hash;
};

Result<ProfileRow> map_profile(const db::Statement& row) {
  ProfileRow r;
  VisualProfileSummary& s = r.summary;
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
  r.source_scope_hash = QV_TRY(db::read_text(row, 11));
  s.extractor = QV_TRY(db::read_text(row, 12));
  return r;
}

std::vector<std::string> id_list(std::string_view text) {
  auto ids = json::read_json_text<std::vector<std::string>>(text);
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

Result<VisualRule> map_rule(const db::Statement& row) {
  VisualRule r;
  r.category = QV_TRY(db::read_text(row, 0));
  r.value = QV_TRY(db::read_text(row, 1));
  r.polarity = QV_TRY(db::read_text(row, 2));
  r.confidence = QV_TRY(db::read_real(row, 3));
  r.supporting_asset_ids = id_list(QV_TRY(db::read_text(row, 4)));
  r.opposing_asset_ids = id_list(QV_TRY(db::read_text(row, 5)));
  r.confirmed_by_user = QV_TRY(db::read_i64(row, 6)) != 0;
  return r;
}

}  // namespace

std::vector<ContentTheme> read_content_themes(std::string_view text) {
  auto themes = json::read_json_text<std::vector<ContentTheme>>(text);
  return themes ? std::move(*themes) : std::vector<ContentTheme>{};
}

Result<VisualProfileDetail> load_visual_profile(db::DbConn& conn, std::string_view profile_id) {
  auto row = db::query_first(conn, kProfileSql, map_profile, profile_id);
  if (!row || !*row) return fail(AppError::other("视觉设定不存在"));
  VisualProfileDetail out;
  out.profile = std::move((*row)->summary);
  out.source_scope_hash = std::move((*row)->source_scope_hash);
  out.rules = QV_TRY(db::query_rows(conn, kRulesSql, map_rule, profile_id));
  auto themes = QV_TRY(db::query_first(
      conn, "SELECT content_themes FROM project_visual_profiles WHERE id = ?1",
      [](const db::Statement& r) { return db::read_text(r, 0); }, profile_id));
  if (themes) out.content_themes = read_content_themes(*themes);
  return out;
}

}  // namespace qv::core::visual_profile
