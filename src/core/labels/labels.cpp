/*
 * Reads and edits label rows, along with the single state row that holds the classification
 * revision and the automatic switch. Functions given a Database take its lock themselves, while
 * those given a Tx work inside the caller's transaction and leave the commit to it. Saving or
 * deleting labels raises the revision before committing, so a classification answer prepared under
 * the old number is turned away when it is applied. Saving an enabled label also queues a job,
 * which is closed later only if the revision has not moved since.
 */
#include "core/labels/labels.h"

#include "support/ids.h"
#include "support/unicode.h"

namespace qv::core::labels {
namespace {

// Counted in Unicode scalar values, not bytes; the refusal text in save_label repeats the number,
// so change both together.
constexpr std::size_t kMaxDescription = 600;

// One pass over the assignments' tag key for the counts, and one over each small key of manual
// assignments and of rejections (SQLite skips ahead from label to label there) for the example
// flag, instead of two lookups for every label.
constexpr const char* kListSql =
    "SELECT t.id,t.name,t.classification_description,t.classification_enabled,COALESCE(c.n,0),"
    "m.tag_id IS NOT NULL OR r.tag_id IS NOT NULL,t.classification_dimension,"
    "t.classification_provenance FROM tags t LEFT JOIN (SELECT tag_id,COUNT(*) AS n FROM "
    "asset_tags GROUP BY tag_id) c ON c.tag_id=t.id LEFT JOIN (SELECT DISTINCT tag_id FROM "
    "asset_tags WHERE origin='manual') m ON m.tag_id=t.id LEFT JOIN (SELECT DISTINCT tag_id FROM "
    "local_tag_rejections) r ON r.tag_id=t.id ORDER BY COALESCE(c.n,0) DESC,t.name";

// The name alone does not protect a label: it must also be assigned to an asset with a
// 'replication_source' analysis. Without such an asset, a label of that name can be renamed or
// deleted.
constexpr const char* kProtectedSql =
    "SELECT EXISTS(SELECT 1 FROM tags t JOIN asset_tags a ON a.tag_id=t.id JOIN analyses p ON "
    "p.asset_id=a.asset_id AND p.kind='replication_source' WHERE t.id=?1 AND t.name='#ai生成')";

}  // namespace

Result<std::vector<Label>> list_classification_labels(db::Database& db) {
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(kListSql));
  std::vector<Label> out;
  while (QV_TRY(st.step())) {
    Label label{
        .id = st.get_text(0),
        .name = st.get_text(1),
        .description = st.get_text(2),
        .enabled = st.get_i64(3) != 0,
        .count = st.get_i64(4),
        .has_examples = st.get_i64(5) != 0,
        .dimension = st.get_opt_text(6),
        .provenance = std::nullopt,
    };
    // A NULL column leaves provenance empty, which is no error. The INSERT in save_label, for one,
    // does not set this column.
    if (auto stored = st.get_opt_text(7)) {
      auto provenance = parse_label_provenance(*stored);
      if (!provenance) {
        return fail(AppError::db(DbError{SQLITE_ERROR, "invalid provenance of label " + label.id +
                                                           ": " + provenance.error().text()}));
      }
      label.provenance = std::move(*provenance);
    }
    out.push_back(std::move(label));
  }
  return out;
}

// Takes the caller's transaction so that the answer and the write depending on it see the same
// state.
Result<bool> is_protected_label(db::Tx& tx, std::string_view id) {
  return tx.query_value<bool>(kProtectedSql, id);
}

Result<std::string> save_label(db::Database& db, const std::optional<std::string>& id,
                               std::string_view name, std::string_view description, bool enabled) {
  std::string normalized = QV_TRY(normalize_label_name(name));
  // Measured before trimming: 600 characters plus one trailing space are refused, although the
  // trimmed text would fit.
  if (text::scalar_count(description) > kMaxDescription) {
    return fail(AppError::other("分类说明最多 600 字"));
  }
  const std::string trimmed_description(text::trim_white_space(description));

  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));

  // The protected label's stored name starts with '#', which no normalized name does: a save
  // that sends that name back unchanged keeps it; any other name is a rename.
  bool is_protected = false;
  bool keeps_protected_name = false;
  if (id) {
    is_protected = QV_TRY(is_protected_label(tx, *id));
    // Compares the name as sent, because normalizing has already turned "#ai生成" into "ai生成", which
    // would count as a rename. Putting the '#' back also makes the lookup below search for the
    // name that is really stored.
    if (is_protected && text::trim_white_space(name) == kProtectedTagName) {
      keeps_protected_name = true;
      normalized = std::string(kProtectedTagName);
    }
  }

  // NOCASE folds ASCII letters only, so "Cat" collides with "cat". Finding the label's own row is
  // allowed, which lets a label change just the case of its name.
  const auto found = QV_TRY(tx.query_optional(
      "SELECT id FROM tags WHERE name=?1 COLLATE NOCASE",
      [](const db::Statement& s) { return s.get_text(0); }, normalized));
  if (found && (!id || *id != *found)) {
    return fail(AppError::other("同名标签已存在，请编辑已有标签"));
  }

  std::string label_id;
  if (id) {
    if (is_protected && !keeps_protected_name) {
      return fail(AppError::other("视频复刻的 #ai生成 标签不能改名"));
    }
    // SQLite evaluates the right-hand sides against the old row, so the CASE still compares the
    // previous name although the same statement sets a new one. Switching only the enabled flag
    // keeps the dimension.
    const auto changed = QV_TRY(tx.execute(
        "UPDATE tags SET classification_dimension=CASE WHEN name<>?2 OR "
        "classification_description<>?3 THEN NULL ELSE classification_dimension END,name=?2,"
        "classification_description=?3,classification_enabled=?4 WHERE id=?1",
        *id, normalized, trimmed_description, enabled));
    // No row matched the id, so the label went away before this save; returning here skips the
    // revision bump and the job.
    if (changed != 1) return fail(AppError::other("标签已不存在"));
    label_id = *id;
  } else {
    label_id = ids::new_ulid(conn.clock());
    QV_TRY(tx.execute(
        "INSERT INTO tags(id,name,source,classification_description,classification_enabled) "
        "VALUES(?1,?2,'manual',?3,?4)",
        label_id, normalized, trimmed_description, enabled));
  }
  QV_TRY(bump_classification_revision(tx));
  // A job already waiting is left as it is. Because the bump above moved the revision, a run
  // started earlier cannot close this job through finish_label_job.
  if (enabled) QV_TRY(tx.execute("INSERT OR IGNORE INTO local_label_jobs VALUES(?1)", label_id));
  QV_TRY(tx.commit());
  return label_id;
}

Result<void> delete_labels(db::Database& db, const std::vector<std::string>& ids) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));
  std::int64_t deleted = 0;
  for (const auto& id : ids) {
    // Checked label by label, so earlier ids may already be deleted when a protected one turns up.
    // Returning without a commit is what undoes them.
    if (QV_TRY(is_protected_label(tx, id))) {
      return fail(AppError::other("视频复刻的 #ai生成 标签不能删除"));
    }
    deleted += QV_TRY(tx.execute("DELETE FROM tags WHERE id=?1", id));
  }
  // When no id matched, the revision stays, and runs in progress can still write their answers.
  if (deleted > 0) QV_TRY(bump_classification_revision(tx));
  return tx.commit();
}

Result<std::int64_t> read_classification_revision(db::Database& db) {
  auto conn = db.lock();
  return conn.query_value<std::int64_t>(
      "SELECT revision FROM local_classification_state WHERE id=1");
}

Result<void> bump_classification_revision(db::Tx& tx) {
  QV_TRY(tx.execute("UPDATE local_classification_state SET revision=revision+1 WHERE id=1"));
  return {};
}

Result<bool> read_local_classification_enabled(db::Database& db) {
  auto conn = db.lock();
  return conn.query_value<bool>("SELECT enabled FROM local_classification_state WHERE id=1");
}

Result<void> set_local_classification_enabled(db::Database& db, bool enabled) {
  auto conn = db.lock();
  QV_TRY(conn.execute("UPDATE local_classification_state SET enabled=?1 WHERE id=1", enabled));
  return {};
}

}  // namespace qv::core::labels
