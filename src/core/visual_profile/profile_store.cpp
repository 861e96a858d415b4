/*
 * Stores each profile version as a row with its rules, JSON list columns and asset links, and
 * reads them back over a connection the caller holds. A save picks the folder's next version
 * number, then inserts the profile, its rules and one 'source' link per distinct asset, all in one
 * transaction. Both loads start from read_profile_rows, which fetches the profile, the rules and
 * the raw list text; the full load then parses the columns that the lighter one leaves alone. List
 * text that does not parse turns into an empty list instead of failing the load.
 */
#include "core/visual_profile/profile_store.h"

#include <algorithm>

#include "core/visual_profile/evidence_cards.h"
#include "db/row_read.h"
#include "support/ids.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::visual_profile {

namespace {

// map_profile reads these columns by position, 0 to 12, so a column added or moved here has to
// change there too. The rule count is computed on each read and not stored, so it follows the
// rules table by itself.
constexpr const char* kProfileSql =
    "SELECT p.id, p.project_id, p.source_folder_id, p.name, p.version, p.status, p.summary, "
    "p.source_count, p.created_at, p.confirmed_at, (SELECT COUNT(*) FROM visual_profile_rules r "
    "WHERE r.profile_id = p.id), p.source_scope_hash, p.extractor FROM project_visual_profiles p "
    "WHERE p.id = ?1";

// map_rule reads these by position. Rows that tie on confidence, category and value have no
// defined order among themselves.
constexpr const char* kRulesSql =
    "SELECT category, value, polarity, confidence, supporting_asset_ids, opposing_asset_ids, "
    "confirmed_by_user FROM visual_profile_rules WHERE profile_id = ?1 ORDER BY confidence DESC, "
    "category, value";

constexpr const char* kListsSql =
    "SELECT content_themes, conflicts, candidate_directions, source_payload "
    "FROM project_visual_profiles WHERE id = ?1";

// The row starts as a draft with no project and no confirmation time, whatever the caller passes.
// created_at is the database's clock in whole Unix seconds. The twelve parameters are bound by
// position in save_in.
constexpr const char* kInsertProfileSql =
    "INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version, "
    "status, summary, source_scope_hash, source_count, source_payload, extractor, "
    "content_themes, conflicts, candidate_directions, created_at, confirmed_at) "
    "VALUES (?1, NULL, ?2, ?3, ?4, 'draft', ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "CAST(strftime('%s','now') AS INTEGER), NULL)";

constexpr const char* kInsertRuleSql =
    "INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity, confidence, "
    "supporting_asset_ids, opposing_asset_ids, confirmed_by_user) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// The scope hash travels beside the summary because the summary has no field for it, and the list
// reply is built from the summary's fields.
struct ProfileRow {
  VisualProfileSummary summary;
  std::string source_scope_hash;
};

// The first column that fails to read ends the mapping with its error, so no half-filled row gets
// out. project_id and confirmed_at are the two columns read as optional.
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
  // QV_TRY covers only reading the column as text. A parse failure stays inside id_list, so it
  // costs this rule its ids and nothing more.
  r.supporting_asset_ids = id_list(QV_TRY(db::read_text(row, 4)));
  r.opposing_asset_ids = id_list(QV_TRY(db::read_text(row, 5)));
  r.confirmed_by_user = QV_TRY(db::read_i64(row, 6)) != 0;
  return r;
}

// A stored list column: every record whole, or nothing.
template <class T>
std::vector<T> read_list(std::string_view text) {
  auto list = json::read_json_text<std::vector<T>>(text);
  return list ? std::move(*list) : std::vector<T>{};
}

// On failure the column still receives a valid, empty JSON array, and the caller is not told.
template <class T>
std::string write_list(const std::vector<T>& list) {
  auto text = json::write_json_text(list);
  return text ? std::move(*text) : std::string("[]");
}

// Raw JSON text, left unparsed so that each load pays only for the lists it returns.
struct ListColumns {
  std::string themes;
  std::string conflicts;
  std::string directions;
  std::string payload;
};

Result<ListColumns> map_lists(const db::Statement& row) {
  return ListColumns{QV_TRY(db::read_text(row, 0)), QV_TRY(db::read_text(row, 1)),
                     QV_TRY(db::read_text(row, 2)), QV_TRY(db::read_text(row, 3))};
}

// Stops at the first failure and leaves the rows already inserted to the caller's transaction, so
// it must run inside one that is dropped without a commit on error.
Result<std::string> save_in(db::DbConn& conn, std::string_view folder, std::string_view name,
                            const ProfileDraft& draft, std::string_view payload,
                            std::int64_t source_count, std::string_view extractor) {
  const std::string id = ids::new_ulid(conn.clock());
  // MAX over no rows is NULL, which COALESCE turns into 0, so a folder's first profile gets
  // version 1. With versions 1, 2 and 5 stored the next is 6, as gaps are not filled.
  const auto version = QV_TRY(conn.query_value<std::int64_t>(
      "SELECT COALESCE(MAX(version), 0) + 1 FROM project_visual_profiles "
      "WHERE source_folder_id = ?1",
      folder));
  QV_TRY(conn.execute(kInsertProfileSql, id, folder, name, version, draft.summary,
                      draft.source_scope_hash, source_count, payload, extractor,
                      write_list(draft.content_themes), write_list(draft.conflicts),
                      write_list(draft.candidate_directions)));
  // Rule ids are written as the draft gives them; none is generated here.
  for (const auto& r : draft.rules) {
    QV_TRY(conn.execute(kInsertRuleSql, r.id, id, r.category, r.value, r.polarity, r.confidence,
                        write_id_list(r.supporting_asset_ids), write_id_list(r.opposing_asset_ids),
                        r.confirmed_by_user));
  }
  // The links come from the payload, not from the ids named by the rules. Sorting comes first
  // because std::unique drops only neighbouring repeats: b, a, b becomes a, b and gives two links.
  // source_count is stored as passed, not taken from this list.
  auto sources = read_source_asset_ids(payload);
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  for (const auto& asset : sources) {
    QV_TRY(
        conn.execute("INSERT OR IGNORE INTO visual_profile_assets (profile_id, asset_id, role) "
                     "VALUES (?1, ?2, 'source')",
                     id, asset));
  }
  return id;
}

// Store failures are database failures whatever produced them.
AppError as_db(AppError e) {
  // A database error keeps its own code and text. Other kinds survive only as formatted text under
  // code 1.
  if (e.kind() == AppError::Kind::Db) return e;
  return AppError::db(DbError{1, format_app_error(e)});
}

}  // namespace

std::string write_id_list(const std::vector<std::string>& ids) { return write_list(ids); }

std::vector<ContentTheme> read_content_themes(std::string_view text) {
  return read_list<ContentTheme>(text);
}

Result<std::string> save_visual_profile_version(db::DbConn& conn, std::string_view source_folder_id,
                                                std::string_view name, const ProfileDraft& draft,
                                                std::string_view source_payload,
                                                std::int64_t source_count,
                                                std::string_view extractor) {
  // A nested save would become a savepoint of someone else's transaction.
  if (conn.in_transaction()) {
    return fail(AppError::db(DbError{1, "cannot start a transaction within a transaction"}));
  }
  // Deferred takes no write lock up front: the version is read first, and the first INSERT asks
  // for the write lock. That step can fail while another connection is writing, and the failure
  // comes back as a Db error.
  auto tx = conn.transaction(db::TxMode::Deferred);
  if (!tx) return fail(as_db(std::move(tx).error()));
  auto id = save_in(conn, source_folder_id, name, draft, source_payload, source_count, extractor);
  // Returning with tx uncommitted is what undoes the inserts made so far.
  if (!id) return fail(as_db(std::move(id).error()));
  if (auto c = tx->commit(); !c) return fail(as_db(std::move(c).error()));
  return id;
}

// Only checks; it hands back no cleaned value, so a caller that stores the text stores it with its
// surrounding spaces.
Result<void> parse_visual_category(std::string_view category, std::string_view value,
                                   std::string_view polarity) {
  if (std::find(std::begin(kRuleCategories), std::end(kRuleCategories), category) ==
      std::end(kRuleCategories)) {
    return fail(AppError::other("未知视觉类别：" + std::string(category)));
  }
  if (std::find(std::begin(kRulePolarities), std::end(kRulePolarities), polarity) ==
      std::end(kRulePolarities)) {
    return fail(AppError::other("未知规则强度：" + std::string(polarity)));
  }
  // The length is counted in characters after trimming, not in bytes: 200 Chinese characters of
  // three bytes each pass, while a value of spaces alone counts 0 and fails.
  const auto n = text::scalar_count(text::trim_white_space(value));
  if (n < 1 || n > 200) return fail(AppError::other("规则内容需在 1–200 字之间"));
  return {};
}

namespace {

// The profile row with its rules, and its lists row with the themes read: what every load of a
// profile reads.
struct ProfileRows {
  VisualProfileDetail detail;
  std::optional<ListColumns> lists;
};

// Runs three separate queries and opens no transaction, so a consistent view across them rests on
// the caller's hold of the connection.
Result<ProfileRows> read_profile_rows(db::DbConn& conn, std::string_view profile_id) {
  auto row = db::query_first(conn, kProfileSql, map_profile, profile_id);
  if (!row || !*row) return fail(AppError::other("视觉设定不存在"));
  ProfileRows out;
  out.detail.profile = std::move((*row)->summary);
  out.detail.source_scope_hash = std::move((*row)->source_scope_hash);
  out.detail.rules = QV_TRY(db::query_rows(conn, kRulesSql, map_rule, profile_id));
  // Empty only when no row matches. The lists then keep their empty defaults, and
  // load_visual_profile skips its parsing.
  out.lists = QV_TRY(db::query_first(conn, kListsSql, map_lists, profile_id));
  if (out.lists) out.detail.content_themes = read_list<ContentTheme>(out.lists->themes);
  return out;
}

}  // namespace

Result<VisualProfileDetail> load_visual_profile(db::DbConn& conn, std::string_view profile_id) {
  auto rows = QV_TRY(read_profile_rows(conn, profile_id));
  VisualProfileDetail out = std::move(rows.detail);
  if (rows.lists) {
    out.conflicts = read_list<EvidenceConflict>(rows.lists->conflicts);
    out.candidate_directions = read_list<CandidateDirection>(rows.lists->directions);
    auto source = read_source_payload(rows.lists->payload);
    out.source_asset_ids = std::move(source.asset_ids);
    out.source_requirements = std::move(source.requirements);
  }
  return out;
}

Result<VisualProfileDetail> load_visual_profile_rules(db::DbConn& conn,
                                                      std::string_view profile_id) {
  auto rows = QV_TRY(read_profile_rows(conn, profile_id));
  // The move is spelled out because a member of a local is not moved implicitly on return; without
  // it the rules and themes would be copied.
  return std::move(rows.detail);
}

Result<VisualProfileDetail> load_visual_profile_locked(db::Database& db,
                                                       std::string_view profile_id) {
  // conn lives until the function returns, so one hold of the lock covers all the queries. The
  // result owns its strings and lists and can be used after the release.
  auto conn = db.lock();
  return load_visual_profile(conn, profile_id);
}

}  // namespace qv::core::visual_profile
