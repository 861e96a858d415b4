/*
 * Counts how often tags are used and stores the user's own labelling decisions. Both writers check
 * their arguments before they lock, then run their statements in one transaction that also carries
 * the revision bump, so an early return commits nothing. For each asset and tag they touch, they
 * leave either an assignment or a rejection, not both: giving a tag deletes its rejection, and
 * taking it away deletes the assignment and records one.
 */
#include "core/labels/asset_tags.h"

#include <algorithm>

#include "core/labels/labels.h"
#include "support/ids.h"

namespace qv::core::labels {
namespace {

// The hidden-asset filter sits in the join condition, not in WHERE: a tag carried by hidden assets
// alone still yields a row, whose null `asset_id` COUNT skips. Such a zero survives HAVING only
// for 'all'.
constexpr const char* kTagCountsSql =
    "SELECT t.id, t.name, COUNT(at.asset_id) AS cnt FROM tags t LEFT JOIN asset_tags at ON "
    "at.tag_id = t.id AND at.asset_id IN (SELECT id FROM assets WHERE library_hidden=0) WHERE "
    "(?1 = 'all' OR t.source = ?1) AND (?2 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa "
    "WHERE pa.asset_id = at.asset_id AND pa.project_id IS ?2)) GROUP BY t.id HAVING cnt > 0 OR "
    "?1 = 'all' ORDER BY cnt DESC, t.name";

}  // namespace

Result<std::vector<TagCount>> tag_counts(db::Database& db, const std::string& source,
                                         const std::optional<std::string>& project_id) {
  auto conn = db.lock();
  return conn.query_all(
      kTagCountsSql,
      [](const db::Statement& s) {
        return TagCount{s.get_text(0), s.get_text(1), s.get_i64(2)};
      },
      source, project_id);
}

Result<void> set_asset_tags_blocking(db::Database& db, std::string_view asset_id,
                                     const std::vector<std::string>& names,
                                     std::string_view source) {
  if (source != "manual" && source != "auto") return fail(AppError::other("无效标签来源"));
  std::vector<std::string> cleaned;
  cleaned.reserve(names.size());
  // Normalizing before the lock means one bad name fails the call without touching the database.
  for (const auto& raw : names) cleaned.push_back(QV_TRY(normalize_label_name(raw)));

  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));

  std::vector<std::string> wanted;
  wanted.reserve(cleaned.size());
  for (const auto& name : cleaned) {
    // The lookup ignores the tag's own source, which matters only when a tag has to be made. It
    // also sees rows inserted earlier in this transaction: for a new "Cat" followed by "cat", the
    // second finds the first one's id, so `wanted` holds it twice; the later statements tolerate
    // that.
    auto found = QV_TRY(tx.query_optional(
        "SELECT id FROM tags WHERE name=?1 COLLATE NOCASE",
        [](const db::Statement& s) { return s.get_text(0); }, name));
    if (found) {
      wanted.push_back(std::move(*found));
    } else {
      std::string id = ids::new_ulid(db.clock());
      QV_TRY(tx.execute("INSERT INTO tags(id,name,source) VALUES(?1,?2,?3)", id, name, source));
      wanted.push_back(std::move(id));
    }
  }

  // Leaving the protected tag out of `current` is what keeps it: the removal loop below walks this
  // list alone.
  const auto current = QV_TRY(tx.query_all(
      "SELECT a.tag_id FROM asset_tags a JOIN tags t ON t.id=a.tag_id WHERE a.asset_id=?1 AND "
      "t.source=?2 AND NOT (t.name='#ai生成' AND EXISTS(SELECT 1 FROM analyses WHERE "
      "asset_id=?1 AND kind='replication_source'))",
      [](const db::Statement& s) { return s.get_text(0); }, asset_id, source));
  auto contains = [](const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };

  // With current {A, B} and wanted {B, C}, A is rejected and deleted, B keeps its origin, and C is
  // inserted as 'manual' and queued.
  for (const auto& id : current) {
    if (contains(wanted, id)) continue;
    QV_TRY(tx.execute("INSERT OR IGNORE INTO local_tag_rejections VALUES(?1,?2)", asset_id, id));
    QV_TRY(tx.execute("DELETE FROM asset_tags WHERE asset_id=?1 AND tag_id=?2", asset_id, id));
  }
  for (const auto& id : wanted) {
    const bool had = contains(current, id);
    QV_TRY(tx.execute("DELETE FROM local_tag_rejections WHERE asset_id=?1 AND tag_id=?2", asset_id,
                      id));
    // On conflict a tag that was already in `current` keeps its stored origin, so saving an
    // unchanged list does not turn other origins into 'manual'.
    QV_TRY(tx.execute(
        "INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES(?1,?2,'manual') ON "
        "CONFLICT(asset_id,tag_id) DO UPDATE SET origin=CASE WHEN ?3 THEN asset_tags.origin "
        "ELSE 'manual' END",
        asset_id, id, had));
    if (!had) QV_TRY(tx.execute("INSERT OR IGNORE INTO local_label_jobs VALUES(?1)", id));
  }
  QV_TRY(bump_classification_revision(tx));
  return tx.commit();
}

Result<void> set_label_examples(db::Database& db, std::string_view label_id,
                                const std::vector<std::string>& asset_ids, bool positive) {
  if (asset_ids.empty() || asset_ids.size() > 100) {
    return fail(AppError::other("请选择 1–100 张示例素材"));
  }
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));
  for (const auto& asset_id : asset_ids) {
    if (positive) {
      QV_TRY(tx.execute("DELETE FROM local_tag_rejections WHERE asset_id=?1 AND tag_id=?2",
                        asset_id, label_id));
      // Unlike in `set_asset_tags_blocking`, an existing assignment becomes 'manual' here whatever
      // its origin was, because the user has just confirmed it.
      QV_TRY(
          tx.execute("INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES(?1,?2,'manual') ON "
                     "CONFLICT(asset_id,tag_id) DO UPDATE SET origin='manual'",
                     asset_id, label_id));
      continue;
    }
    if (QV_TRY(tx.query_value<bool>(
            "SELECT EXISTS(SELECT 1 FROM tags WHERE id=?1 AND name='#ai生成') AND EXISTS(SELECT 1 "
            "FROM analyses WHERE asset_id=?2 AND kind='replication_source')",
            label_id, asset_id))) {
      // One protected asset fails the whole batch: the return comes before the commit, so assets
      // handled earlier in the loop are not changed either.
      return fail(AppError::other("视频复刻素材的 #ai生成 标签不能取消"));
    }
    QV_TRY(
        tx.execute("DELETE FROM asset_tags WHERE asset_id=?1 AND tag_id=?2", asset_id, label_id));
    QV_TRY(
        tx.execute("INSERT OR IGNORE INTO local_tag_rejections VALUES(?1,?2)", asset_id, label_id));
  }
  QV_TRY(bump_classification_revision(tx));
  // One job per label is enough however many examples were given, and a label already queued stays
  // queued once.
  QV_TRY(tx.execute("INSERT OR IGNORE INTO local_label_jobs VALUES(?1)", label_id));
  return tx.commit();
}

}  // namespace qv::core::labels
