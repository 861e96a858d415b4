/*
 * Stores runs and turns them into the JSON the pages receive. Writes go through
 * upsert_cloud_agent_run, which validates, inserts or merges under one lock, reads the row back,
 * commits, and then draws the run on its canvas; request_cloud_agent_cancel edits a record and
 * takes the same path. On the output side, the members around the snapshot come from two shared
 * helpers, so the tree built by serialize_cloud_agent_run and the text assembled by
 * append_stored_run keep the same member order.
 */
#include "core/agent_runs/run_store.h"

#include "core/agent_runs/checkpoints.h"
#include "core/agent_runs/run_projection.h"
#include "support/json_write.h"

namespace qv::core::agent_runs {
namespace {

// Prompt, references, project, thread and launch id are not in the SET list, so they keep the
// values of the first insert. The run id is ?1 although it appears last, and the arguments are
// bound by number.
constexpr std::string_view kStoreSnapshotSql =
    "UPDATE cloud_agent_runs SET status=?2,snapshot_json=?3,feedback_action=?4,final_asset_id=?5,"
    "updated_at=?6 WHERE run_id=?1";
constexpr std::string_view kInsertRunSql =
    "INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, "
    "reference_asset_ids, project_id, snapshot_json, feedback_action, final_asset_id, created_at, "
    "updated_at, thread_id, creative_launch_id) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)";

// Turns the no-rows error into an empty optional and passes other errors on, so a failed read is
// not mistaken for a new run and followed by an insert.
Result<std::optional<CloudAgentRunRecord>> find_run(db::DbConn& conn, std::string_view run_id) {
  auto found = load_cloud_agent_run(conn, run_id);
  if (found) return std::optional(std::move(*found));
  if (const auto* e = found.error().db_error(); e && e->is_no_rows()) {
    return std::optional<CloudAgentRunRecord>();
  }
  return std::unexpected(std::move(found).error());
}

}  // namespace

std::string serialize_snapshot(const nlohmann::json& snapshot) {
  // nlohmann::json keeps object members in key order; strings came from parsed UTF-8.
  auto text = json::write_compact(snapshot);
  // The replace handler writes invalid UTF-8 as U+FFFD, where dump's default would throw.
  return text ? std::move(*text)
              : snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> store_cloud_agent_snapshot(db::DbConn& conn, const CloudAgentRunRecord& run) {
  QV_TRY(conn.execute(kStoreSnapshotSql, run.run_id, run.status, serialize_snapshot(run.snapshot),
                      run.feedback_action, run.final_asset_id, run.updated_at));
  return {};
}

Result<CloudAgentRunRecord> upsert_cloud_agent_run(db::Database& db,
                                                   const CloudAgentRunRecord& run) {
  // Checked before the lock is taken, so a rejected launch leaves the table untouched.
  QV_TRY(validate_project_agent_launch(run));
  CloudAgentRunRecord stored_now;
  {
    auto conn = db.lock();
    // Immediate mode takes the write lock at the start, so no other connection can change the row
    // between the read and the merge built on it.
    auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
    auto stored = QV_TRY(find_run(conn, run.run_id));
    if (!stored) {
      // The vector becomes a JSON array, so two ids are stored as ["a","b"] and none as [].
      nlohmann::json ids = run.reference_asset_ids;
      QV_TRY(conn.execute(kInsertRunSql, run.run_id, run.conversation_id, run.skill_id, run.status,
                          run.intent_prompt, serialize_snapshot(ids), run.project_id,
                          serialize_snapshot(run.snapshot), run.feedback_action, run.final_asset_id,
                          run.created_at, run.updated_at, run.thread_id, run.creative_launch_id));
    } else {
      auto merged = QV_TRY(merge_agent_ingest_checkpoint(*stored, run));
      QV_TRY(store_cloud_agent_snapshot(conn, merged));
    }
    // Read back rather than copied from `run`, so the result carries the merged values and the
    // exact stored snapshot text that later conditional updates compare against.
    stored_now = QV_TRY(load_cloud_agent_run(conn, run.run_id));
    QV_TRY(tx.commit());
  }
  // The block above has ended and released the lock, which project_agent_run takes for itself.
  QV_TRY(project_agent_run(db, stored_now));
  return stored_now;
}

void request_cloud_agent_cancel(db::Database& db, const RunAnnouncer& announce,
                                CloudAgentRunRecord& run,
                                const std::optional<nlohmann::json>& cancel_reply) {
  // The order of these tests matters: reading a missing key through a const json is undefined, so
  // `contains` must come before the lookup. A missing or non-text status counts as not cancelled.
  const bool cancelled = cancel_reply && cancel_reply->is_object() &&
                         cancel_reply->contains("status") &&
                         (*cancel_reply)["status"] == "cancelled";
  run.status = cancelled ? "cancelled" : "cancel_requested";
  // Runs made here always hold objects; anything else is replaced rather than lost in a throw.
  if (!run.snapshot.is_object()) run.snapshot = nlohmann::json::object();
  // Indexing adds a null `run` when there is none, which the next line turns into an object.
  auto& inner = run.snapshot["run"];
  if (!inner.is_object()) inner = nlohmann::json::object();
  inner["status"] = run.status;
  run.updated_at = db.clock().unix_seconds();
  // On success the caller's record becomes the merged row; on failure it keeps the values set
  // above, and those are what gets announced.
  if (auto stored = upsert_cloud_agent_run(db, run)) run = std::move(*stored);
  if (announce) announce(run);
}

namespace {

// An absent value becomes an explicit null, so the member is still written.
nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

// The members before the snapshot, and those after it.
nlohmann::ordered_json members_before_snapshot(const CloudAgentRunRecord& run) {
  // ordered_json keeps insertion order, so the order of these assignments is the order in the
  // output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["runId"] = run.run_id;
  out["conversationId"] = run.conversation_id;
  out["skillId"] = run.skill_id;
  out["status"] = run.status;
  out["intentPrompt"] = run.intent_prompt;
  out["referenceAssetIds"] = run.reference_asset_ids;
  out["projectId"] = opt(run.project_id);
  out["threadId"] = opt(run.thread_id);
  out["creativeLaunchId"] = opt(run.creative_launch_id);
  return out;
}
// Must hold at least one member, because append_stored_run puts a comma before this half.
nlohmann::ordered_json members_after_snapshot(const CloudAgentRunRecord& run) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["feedbackAction"] = opt(run.feedback_action);
  out["finalAssetId"] = opt(run.final_asset_id);
  out["createdAt"] = run.created_at;
  out["updatedAt"] = run.updated_at;
  return out;
}

// Both halves around the snapshot's text. A stored text that is not JSON was read as null, and
// goes out as null.
std::expected<void, std::string> append_stored_run(std::string& out,
                                                   const CloudAgentRunRecord& run) {
  // Both halves are written before `out` is touched, so an error in either leaves it unchanged.
  auto before = json::write_compact(members_before_snapshot(run));
  if (!before) return std::unexpected(std::move(before).error());
  auto after = json::write_compact(members_after_snapshot(run));
  if (!after) return std::unexpected(std::move(after).error());
  // Drops the closing brace here and the opening one of the second half below: {"a":1} and {"b":2}
  // around a snapshot {} join as {"a":1,"snapshot":{},"b":2}.
  out.append(*before, 0, before->size() - 1);
  out += ",\"snapshot\":";
  // The parsed value serves only as a sign that the stored text is JSON. A listing may leave an
  // empty object in `snapshot` with the real text beside it, so the text has to win.
  if (run.snapshot_json && !run.snapshot.is_null()) {
    out += *run.snapshot_json;
  } else {
    auto snapshot = json::write_compact(run.snapshot);
    if (!snapshot) return std::unexpected(std::move(snapshot).error());
    out += *snapshot;
  }
  out += ',';
  out.append(*after, 1);
  return {};
}

// An estimate for reserving: the snapshot's bytes plus 1024 for the other members and separators.
// A longer prompt merely makes the string grow.
std::size_t stored_size(const CloudAgentRunRecord& run) {
  return (run.snapshot_json ? run.snapshot_json->size() : 0) + 1024;
}

}  // namespace

nlohmann::ordered_json serialize_cloud_agent_run(const CloudAgentRunRecord& run) {
  nlohmann::ordered_json out = members_before_snapshot(run);
  out["snapshot"] = nlohmann::ordered_json(run.snapshot);
  nlohmann::ordered_json after = members_after_snapshot(run);
  // Appended after the snapshot one by one, which keeps their order.
  for (auto it = after.begin(); it != after.end(); ++it) out[it.key()] = std::move(it.value());
  return out;
}

std::expected<std::string, std::string> write_stored_cloud_agent_run(
    const CloudAgentRunRecord& run) {
  std::string out;
  out.reserve(stored_size(run));
  if (auto written = append_stored_run(out, run); !written) {
    return std::unexpected(std::move(written).error());
  }
  return out;
}

std::expected<std::string, std::string> write_stored_cloud_agent_runs(
    const std::vector<CloudAgentRunRecord>& runs) {
  // Sized once: the list of a busy account is tens of megabytes, and every growth of the text
  // copies it into fresh pages.
  std::size_t size = 2;
  // Starting from 2 for the brackets, snapshots of 5000 and 3000 bytes reserve 2 + 6024 + 4024 =
  // 10050.
  for (const auto& run : runs) size += stored_size(run);
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) out += ',';
    // One run that cannot be written fails the whole list; an empty list gives [].
    if (auto written = append_stored_run(out, runs[i]); !written) {
      return std::unexpected(std::move(written).error());
    }
  }
  out += ']';
  return out;
}

std::optional<nlohmann::json> run_change_payload(const CloudAgentRunRecord& run) {
  if (!run.project_id || !run.thread_id) return std::nullopt;
  return nlohmann::json{{"projectId", *run.project_id},
                        {"runId", run.run_id},
                        {"status", run.status},
                        {"threadId", *run.thread_id}};
}

}  // namespace qv::core::agent_runs
