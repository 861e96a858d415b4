/*
 * Feeds classification runs with assets and example pictures, and stores what they answer. A run
 * reads the revision, selects assets, and hands each answer back with that number; the write goes
 * through only if the number still matches inside the transaction. Applying an answer leaves the
 * revision alone so one run can cover many assets, whereas clearing results raises it and returns
 * the number to continue with. Only assignments of origin 'local' are deleted here, which leaves
 * the user's own choices standing.
 */
#include "core/labels/results.h"

#include <algorithm>

#include "core/file_workspace/moves.h"
#include "core/labels/labels.h"
#include "support/ids.h"
#include "support/json_parse.h"

namespace qv::core::labels {
namespace {

// ?1 switches the observation test on, ?2 is the classifier id and ?3 switches the queue
// conditions on. An observation counts when its model equals ?2, or when ?2 is v6, v7 or v8 of
// cloud discovery and the stored one is v5, v6 or v7. With ?2 at v8, an asset observed by v6 is
// left out; with the local id it is selected again. The queued query below repeats these
// conditions, so a change to one belongs in both.
constexpr const char* kSelectSql =
    "SELECT a.id FROM assets a WHERE a.thumb_path IS NOT NULL AND (?3=0 OR ((SELECT enabled FROM "
    "local_classification_state WHERE id=1)=1 AND EXISTS(SELECT 1 FROM "
    "local_auto_classification_pending p WHERE p.asset_id=a.id) AND NOT EXISTS(SELECT 1 FROM "
    "asset_tags t WHERE t.asset_id=a.id AND t.origin='manual'))) AND lower(COALESCE(a.ext,'')) "
    "IN ('jpg','jpeg','png','webp','gif','bmp') AND (?1=0 OR NOT EXISTS(SELECT 1 FROM "
    "local_visual_observations o WHERE o.asset_id=a.id AND (o.model=?2 OR (?2 IN "
    "('qiv-choice-dimensions/cloud-discovery-v6','qiv-choice-flat-top4-30/cloud-discovery-v7',"
    "'qiv-choice-flat-top3-42/cloud-discovery-v8') AND o.model IN "
    "('qiv-choice-dimensions/cloud-discovery-v5','qiv-choice-dimensions/cloud-discovery-v6',"
    "'qiv-choice-flat-top4-30/cloud-discovery-v7'))))) ORDER BY a.created_at,a.id";

// The same selection for `pending_only`, driven from the queue: a turn of the automatic loop
// reads a handful of queued rows instead of every asset of the library.
constexpr const char* kSelectQueuedSql =
    "SELECT a.id FROM local_auto_classification_pending p CROSS JOIN assets a ON "
    "a.id=p.asset_id WHERE (SELECT enabled FROM local_classification_state WHERE id=1)=1 AND "
    "a.thumb_path IS NOT NULL AND NOT EXISTS(SELECT 1 FROM asset_tags t WHERE t.asset_id=a.id AND "
    "t.origin='manual') AND lower(COALESCE(a.ext,'')) IN ('jpg','jpeg','png','webp','gif','bmp') "
    "AND (?1=0 OR NOT EXISTS(SELECT 1 FROM local_visual_observations o WHERE o.asset_id=a.id AND "
    "(o.model=?2 OR (?2 IN ('qiv-choice-dimensions/cloud-discovery-v6',"
    "'qiv-choice-flat-top4-30/cloud-discovery-v7','qiv-choice-flat-top3-42/cloud-discovery-v8') "
    "AND o.model IN ('qiv-choice-dimensions/cloud-discovery-v5',"
    "'qiv-choice-dimensions/cloud-discovery-v6','qiv-choice-flat-top4-30/cloud-discovery-v7')))))"
    " ORDER BY a.created_at,a.id";

// Read inside the transaction that writes, so that no change can slip in between the comparison
// and the commit.
constexpr const char* kRevisionSql = "SELECT revision FROM local_classification_state WHERE id=1";

// The "reason" string of a description that is a JSON object holding one.
std::optional<std::string> reason_of(std::string_view description) {
  // The description may be plain text; failing to parse, not being an object or lacking a string
  // "reason" all simply mean there is no reason.
  auto value = json::parse_json(description);
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("reason");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Inserts the label within the caller's transaction and returns its new id without assigning it.
// Its origin is "cloud" if a proposal has exactly this name, otherwise "local" with an empty
// description. The comparison is case-sensitive and uses the normalized name, so a proposal has to
// be spelled that way to match.
Result<std::string> create_label(db::Tx& tx, std::string_view asset_id, const std::string& name,
                                 const std::vector<LabelProposal>& proposals,
                                 std::string_view answer_description) {
  std::string id = ids::new_ulid(tx.clock());
  const auto proposal = std::find_if(proposals.begin(), proposals.end(),
                                     [&](const LabelProposal& p) { return p.name == name; });
  LabelProvenance provenance;
  std::string description;
  if (proposal != proposals.end()) {
    provenance.kind = "cloud";
    description = proposal->description;
    provenance.reason = reason_of(answer_description);
  } else {
    provenance.kind = "local";
  }
  provenance.asset_id = std::string(asset_id);
  provenance.asset_name = QV_TRY(tx.query_optional(
      "SELECT name FROM assets WHERE id=?1", [](const db::Statement& s) { return s.get_text(0); },
      asset_id));
  provenance.created_at = tx.clock().unix_seconds();
  // Two layers of optional: the outer is empty when the asset row is missing, the inner when its
  // thumb_path is NULL. Both must hold a value before the file is read.
  const auto thumb = QV_TRY(tx.query_optional(
      "SELECT thumb_path FROM assets WHERE id=?1",
      [](const db::Statement& s) { return s.get_opt_text(0); }, asset_id));
  if (thumb && *thumb) {
    // An unreadable thumbnail only costs the label its preview.
    if (auto hash = file_workspace::fingerprint_file(**thumb)) provenance.preview_hash = *hash;
  }
  // The enabled flag is not listed and so comes from the column's default. The assignment made
  // afterwards in apply_classification_result requires it to be 1.
  QV_TRY(tx.execute(
      "INSERT INTO tags(id,name,source,classification_description,classification_provenance) "
      "VALUES(?1,?2,'auto',?3,?4)",
      id, name, description, write_label_provenance(provenance)));
  return id;
}

}  // namespace

Result<std::vector<std::string>> select_assets_to_classify(db::Database& db, bool skip_observed,
                                                           std::string_view classifier_id,
                                                           bool pending_only) {
  auto conn = db.lock();
  const auto id = [](const db::Statement& s) { return s.get_text(0); };
  if (pending_only) return conn.query_all(kSelectQueuedSql, id, skip_observed, classifier_id);
  // pending_only is false whenever this line is reached, so ?3 binds as 0 and the queue conditions
  // in this query are off.
  return conn.query_all(kSelectSql, id, skip_observed, classifier_id, pending_only);
}

Result<bool> apply_classification_result(db::Database& db, const ApplyRequest& r) {
  // Names are checked before anything is read: an invalid one fails the call, written or not.
  std::vector<std::string> names;
  names.reserve(r.answer.label_names.size());
  // Done before locking, so a bad name costs no database work and the lookups below see only
  // normalized names.
  for (const auto& raw : r.answer.label_names) names.push_back(QV_TRY(normalize_label_name(raw)));

  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));
  // A moved revision means labels were edited or results cleared since the run began, so the
  // answer may rest on outdated labels. It is dropped with false rather than an error.
  if (QV_TRY(tx.query_value<std::int64_t>(kRevisionSql)) != r.expected_revision) return false;
  if (!QV_TRY(
          tx.query_value<bool>("SELECT EXISTS(SELECT 1 FROM assets WHERE id=?1)", r.asset_id))) {
    return false;
  }

  const auto& confirmed = r.answer.label_ids;
  // With A, B and C judged and only B confirmed, the local rows of A and C go, while a local row
  // of an unjudged D stays. A judged label that the answer gives only by name is removed here too,
  // then put back by the assignment loop if it is enabled and not rejected.
  for (const auto& judged : r.judged_label_ids) {
    if (std::find(confirmed.begin(), confirmed.end(), judged) != confirmed.end()) continue;
    QV_TRY(tx.execute("DELETE FROM asset_tags WHERE asset_id=?1 AND tag_id=?2 AND origin='local'",
                      r.asset_id, judged));
  }

  std::vector<std::string> assign = confirmed;
  for (const auto& name : names) {
    struct Found {
      std::string id;
      bool enabled;
    };
    // Sees labels created earlier in this same transaction, so an answer naming both "Cat" and
    // "cat" creates one label, not two.
    const auto found = QV_TRY(tx.query_optional(
        "SELECT id,classification_enabled FROM tags WHERE name=?1 COLLATE NOCASE",
        [](const db::Statement& s) {
          return Found{s.get_text(0), s.get_i64(1) != 0};
        },
        name));
    if (found) {
      // A disabled label of that name is skipped, yet still stops a second label with the same
      // name from being created.
      if (found->enabled) assign.push_back(found->id);
      continue;
    }
    assign.push_back(QV_TRY(create_label(tx, r.asset_id, name, r.proposals, r.answer.description)));
  }

  for (const auto& id : assign) {
    // Selecting from tags rechecks every id at the moment of writing: one that is gone, disabled
    // or rejected for this asset yields no row to insert. OR IGNORE keeps an existing assignment
    // with its origin, so a manual one does not turn local.
    QV_TRY(tx.execute(
        "INSERT OR IGNORE INTO asset_tags(asset_id,tag_id,origin) SELECT ?1,id,'local' FROM tags "
        "WHERE id=?2 AND classification_enabled=1 AND NOT EXISTS(SELECT 1 FROM "
        "local_tag_rejections WHERE asset_id=?1 AND tag_id=?2)",
        r.asset_id, id));
  }
  // Each asset has one observation, so a later answer replaces the earlier text and model. That
  // model is what select_assets_to_classify compares when it skips observed assets.
  if (r.record_observation) {
    QV_TRY(
        tx.execute("INSERT INTO local_visual_observations(asset_id,model,description,created_at) "
                   "VALUES(?1,?2,?3,?4) ON CONFLICT(asset_id) DO UPDATE SET model=excluded.model,"
                   "description=excluded.description,created_at=excluded.created_at",
                   r.asset_id, r.classifier_id, r.answer.description, tx.clock().unix_seconds()));
  }
  // No bump, even if labels were created: the run's expected revision stays valid for its next
  // asset.
  QV_TRY(tx.commit());
  return true;
}

Result<ClearedResults> clear_local_results(db::Database& db,
                                           const std::vector<std::string>& asset_ids,
                                           std::int64_t expected_revision) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));
  // Unlike apply_classification_result, a moved revision is an error here, since the caller has to
  // start the scan afresh.
  if (QV_TRY(tx.query_value<std::int64_t>(kRevisionSql)) != expected_revision) {
    return fail(AppError::other("分类已被人工修改，请重新发起扫描"));
  }
  ClearedResults out{.revision = expected_revision, .asset_ids = {}};
  for (const auto& id : asset_ids) {
    // One manual tag exempts the whole asset, including its local rows and observation. The
    // returned ids are therefore just the assets that were cleared.
    const bool manual = QV_TRY(tx.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM asset_tags WHERE asset_id=?1 AND origin='manual')", id));
    if (!manual) out.asset_ids.push_back(id);
  }
  // Only reads have happened so far, so there is nothing to commit and the caller goes on with the
  // revision it passed in.
  if (out.asset_ids.empty()) return out;
  for (const auto& id : out.asset_ids) {
    QV_TRY(tx.execute(
        "DELETE FROM asset_tags WHERE asset_id=?1 AND origin='local' AND NOT (tag_id IN (SELECT "
        "id FROM tags WHERE name='#ai生成') AND EXISTS(SELECT 1 FROM analyses WHERE asset_id=?1 "
        "AND kind='replication_source'))",
        id));
    // Without this, a scan that skips observed assets would pass over the ones just cleared.
    QV_TRY(tx.execute("DELETE FROM local_visual_observations WHERE asset_id=?1", id));
  }
  QV_TRY(bump_classification_revision(tx));
  QV_TRY(tx.commit());
  // Exact without a second read: the stored number was checked against expected_revision in this
  // transaction and raised once, so 7 becomes 8.
  out.revision = expected_revision + 1;
  return out;
}

Result<void> finish_label_job(db::Database& db, std::string_view label_id, std::int64_t revision) {
  auto conn = db.lock();
  // Test and delete are one statement. If a label was saved during the run, say moving the
  // revision from 4 to 5, no row matches, the job stays queued and the call still succeeds.
  QV_TRY(
      conn.execute("DELETE FROM local_label_jobs WHERE tag_id=?1 AND (SELECT revision FROM "
                   "local_classification_state WHERE id=1)=?2",
                   label_id, revision));
  return {};
}

Result<std::vector<LabelExample>> pick_label_examples(db::Database& db, std::string_view label_id,
                                                      std::string_view asset_id) {
  auto conn = db.lock();
  // Ordering by asset id makes the choice repeatable: the same stored rows give the same examples.
  auto out = QV_TRY(conn.query_all(
      "SELECT a.asset_id FROM asset_tags a JOIN assets s ON s.id=a.asset_id WHERE a.tag_id=?1 "
      "AND a.origin='manual' AND a.asset_id<>?2 AND s.thumb_path IS NOT NULL ORDER BY "
      "a.asset_id LIMIT 2",
      [](const db::Statement& s) {
        return LabelExample{s.get_text(0), true};
      },
      label_id, asset_id));
  const auto negative = QV_TRY(conn.query_optional(
      "SELECT a.asset_id FROM local_tag_rejections a JOIN assets s ON s.id=a.asset_id WHERE "
      "a.tag_id=?1 AND a.asset_id<>?2 AND s.thumb_path IS NOT NULL ORDER BY a.asset_id LIMIT 1",
      [](const db::Statement& s) {
        return LabelExample{s.get_text(0), false};
      },
      label_id, asset_id));
  if (negative) out.push_back(*negative);
  return out;
}

Result<std::optional<std::string>> read_asset_thumb_path(db::Database& db,
                                                         std::string_view asset_id) {
  auto conn = db.lock();
  auto row = QV_TRY(conn.query_optional(
      "SELECT thumb_path FROM assets WHERE id=?1",
      [](const db::Statement& s) { return s.get_opt_text(0); }, asset_id));
  // A missing asset and a NULL path both come back as an empty optional, so callers cannot tell
  // them apart.
  if (!row) return std::optional<std::string>{};
  return std::move(*row);
}

}  // namespace qv::core::labels
