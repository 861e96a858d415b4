/*
 * Reads, writes and checks the checkpoints kept inside a run's snapshot, and merges a stored run
 * record with a newly arrived one. The launch checkpoint ties a run to its project, thread and
 * launch; the ingest checkpoint says that its artifacts were taken in.
 * merge_agent_ingest_checkpoint is where the parts meet: it checks owners and identity first,
 * picks one record as base, restores what must not change, carries download marks over, and last
 * decides whether the stored ingest checkpoint still holds. That last decision reads the merged
 * record, so it depends on the steps before it.
 */
#include "core/agent_runs/checkpoints.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "core/agent_runs/display_state.h"
#include "core/agent_runs/snapshot_records.h"
#include "support/json_read.h"
#include "support/json_write.h"

namespace qv::core::agent_runs {
namespace {

// The complete set of keys a launch input may have. One key outside it makes
// read_project_agent_launch treat the checkpoint as absent, so a new input field has to be added
// here too.
constexpr std::array<std::string_view, 11> kLaunchKeys = {
    "projectId",        "threadId",     "launchId",      "prompt",
    "provider",         "ratio",        "visualProfile", "referenceAssetIds",
    "referenceNodeIds", "parentNodeId", "parentAssetId"};
constexpr std::array<std::string_view, 3> kProfileKeys = {"profile_id", "version", "hash"};

template <std::size_t N>
bool only_keys(const nlohmann::json& object, const std::array<std::string_view, N>& keys) {
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(keys, key) == keys.end()) return false;
  }
  return true;
}

// The pointer refers into v, so it is valid only while v lives unchanged. Null covers a missing
// key and a value that is not a string.
const std::string* text_at(const nlohmann::json& v, std::string_view key) {
  const auto* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Only the integer 1 passes; 1.0, true and "1" do not.
bool is_integer_one(const nlohmann::json* v) {
  return v && v->is_number_integer() && v->get<std::int64_t>() == 1 &&
         !(v->is_number_unsigned() && v->get<std::uint64_t>() != 1);
}

// The first object of `artifacts` with this id.
const nlohmann::json* find_artifact(const nlohmann::json* artifacts, std::string_view id) {
  if (!artifacts || !artifacts->is_array()) return nullptr;
  for (const auto& a : *artifacts) {
    const auto* aid = text_at(a, "id");
    if (aid && *aid == id) return &a;
  }
  return nullptr;
}

// A null downloaded_at counts as no mark, the same as a missing key.
bool has_download_mark(const nlohmann::json& artifact) {
  const auto* mark = member(artifact, "downloaded_at");
  return mark && !mark->is_null();
}

std::string owner_mismatch(const std::string& run_id) {
  return "Cloud Agent run " + run_id + " creative launch checkpoint does not match its owner";
}

// Step 6 of the merge: download marks of the stored artifacts carried onto the merged ones, and
// stored artifacts the new reply no longer lists appended.
void carry_download_marks(const nlohmann::json& stored, nlohmann::json& merged) {
  const auto* stored_list = member(stored, "artifacts");
  if (!stored_list || !stored_list->is_array() || !merged.is_object()) return;
  // Created when missing, so that stored artifacts can still be appended to a reply without a
  // list.
  if (!merged.contains("artifacts")) merged["artifacts"] = nlohmann::json::array();
  auto& list = merged["artifacts"];
  if (!list.is_array()) return;
  for (const auto& s : *stored_list) {
    const auto* id = text_at(s, "id");
    if (!id) continue;
    const auto* stored_mark = member(s, "downloaded_at");
    // Stays null when the stored artifact has no mark; writing that null below still reads as not
    // downloaded.
    nlohmann::json mark = stored_mark ? *stored_mark : nlohmann::json();
    nlohmann::json* found = nullptr;
    for (auto& m : list) {
      const auto* mid = text_at(m, "id");
      if (mid && *mid == *id) {
        found = &m;
        break;
      }
    }
    // An unlisted artifact is appended whole, with its own mark. A listed one keeps the new data
    // and takes the stored mark only if it has none, so a known download is not forgotten.
    if (!found) {
      list.push_back(s);
    } else if (!has_download_mark(*found)) {
      (*found)["downloaded_at"] = std::move(mark);
    }
  }
}

}  // namespace

bool is_terminal_status(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "cancelled";
}

// Any deviation in version, shape or keys gives nullopt rather than an error, so callers cannot
// tell a malformed checkpoint from a missing one.
std::optional<canvas::ProjectAgentLaunchInput> read_project_agent_launch(
    const nlohmann::json& snapshot) {
  const auto* checkpoint = member(snapshot, canvas::kAgentLaunchSnapshotKey);
  if (!checkpoint || !checkpoint->is_object()) return std::nullopt;
  if (!is_integer_one(member(*checkpoint, "schemaVersion"))) return std::nullopt;
  const auto* input = member(*checkpoint, "input");
  if (!input || !input->is_object() || !only_keys(*input, kLaunchKeys)) return std::nullopt;
  if (const auto* profile = member(*input, "visualProfile");
      profile && profile->is_object() && !only_keys(*profile, kProfileKeys)) {
    return std::nullopt;
  }
  auto read = json::read_json<canvas::ProjectAgentLaunchInput>(*input);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Result<void> write_project_agent_launch(nlohmann::json& snapshot,
                                        const canvas::ProjectAgentLaunchInput& input) {
  if (!snapshot.is_object()) return fail(AppError::other("Agent snapshot must be a JSON object"));
  nlohmann::json checkpoint = nlohmann::json::object();
  checkpoint["schemaVersion"] = 1;
  checkpoint["input"] = nlohmann::json(json::write_json(input));
  snapshot[std::string(canvas::kAgentLaunchSnapshotKey)] = std::move(checkpoint);
  return {};
}

// A run without a readable launch checkpoint passes, as there is no owner to compare with. With
// one, project, thread and launch must all match the record's own fields.
Result<void> validate_project_agent_launch(const CloudAgentRunRecord& run) {
  auto input = read_project_agent_launch(run.snapshot);
  if (!input) return {};
  if (run.project_id == input->project_id && run.thread_id == input->thread_id &&
      run.creative_launch_id == input->launch_id) {
    return {};
  }
  return fail(AppError::other(owner_mismatch(run.run_id)));
}

Result<void> check_cloud_agent_run_identity(const CloudAgentRunRecord& a,
                                            const CloudAgentRunRecord& b) {
  if (a.run_id == b.run_id && a.conversation_id == b.conversation_id && a.skill_id == b.skill_id &&
      a.project_id == b.project_id && a.thread_id == b.thread_id &&
      a.creative_launch_id == b.creative_launch_id) {
    return {};
  }
  return fail(AppError::other("Cloud Agent run " + b.run_id +
                              " identity or owner cannot change after checkpoint"));
}

// The record's own field wins; the snapshot's run.result_feedback_action is read only when that
// field is unset.
std::optional<std::string> effective_feedback_action(const CloudAgentRunRecord& run) {
  if (run.feedback_action) return run.feedback_action;
  const auto* r = member(run.snapshot, "run");
  const auto* action = r ? text_at(*r, "result_feedback_action") : nullptr;
  if (action) return *action;
  return std::nullopt;
}

bool is_accepted_success(const CloudAgentRunRecord& run) {
  return run.status == "succeeded" && effective_feedback_action(run) == "accept";
}

bool all_visible_artifacts_downloaded(const CloudAgentRunRecord& run) {
  const auto visible = read_run_display_state(run);
  // Without visible artifacts the answer is false, so such a run cannot pass the ingest check.
  if (visible.empty()) return false;
  const auto* artifacts = member(run.snapshot, "artifacts");
  if (!artifacts || !artifacts->is_array()) return false;
  for (const auto& v : visible) {
    const bool marked = std::ranges::any_of(*artifacts, [&](const nlohmann::json& a) {
      const auto* id = text_at(a, "id");
      return id && *id == v.artifact_id && has_download_mark(a);
    });
    if (!marked) return false;
  }
  return true;
}

// Visible artifacts b with hash 22 and a with hash 11 in run r1 give "r1:a:11|b:22". Sorting makes
// the result independent of list order, and repeated pairs count once.
std::optional<std::string> compute_agent_ingest_fingerprint(const CloudAgentRunRecord& run) {
  const auto* artifacts = member(run.snapshot, "artifacts");
  if (!artifacts || !artifacts->is_array()) return std::nullopt;
  const auto visible = read_run_display_state(run);
  if (visible.empty()) return std::nullopt;
  std::vector<std::string> parts;
  parts.reserve(visible.size());
  for (const auto& v : visible) {
    const auto* artifact = find_artifact(artifacts, v.artifact_id);
    const auto* sha = artifact ? text_at(*artifact, "sha256") : nullptr;
    // One visible artifact without a hash voids the whole fingerprint, as a partial one would hide
    // a change in that artifact.
    if (!sha || sha->empty()) return std::nullopt;
    parts.push_back(v.artifact_id + ":" + *sha);
  }
  std::ranges::sort(parts);
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  std::string out = run.run_id + ":";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '|';
    out += parts[i];
  }
  return out;
}

// Tells whether the checkpoint still describes this run: accepted success, a final asset, every
// visible artifact marked as downloaded, a well-formed checkpoint and an equal fingerprint.
bool read_agent_ingest_checkpoint(const CloudAgentRunRecord& run,
                                  const nlohmann::json& checkpoint) {
  if (!is_accepted_success(run) || !run.final_asset_id) return false;
  if (!all_visible_artifacts_downloaded(run)) return false;
  if (!checkpoint.is_object() || !is_integer_one(member(checkpoint, "schemaVersion"))) {
    return false;
  }
  const auto* completed = member(checkpoint, "completedAt");
  if (!completed || !completed->is_number_integer()) return false;
  // Unsigned JSON integers can exceed the signed 64-bit range; those are refused.
  if (completed->is_number_unsigned() &&
      completed->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return false;
  }
  const auto computed = compute_agent_ingest_fingerprint(run);
  const auto* stored = text_at(checkpoint, "fingerprint");
  // When neither side has a fingerprint, as with artifacts listed without hashes, the two agree;
  // when only one has it, they do not.
  if (!computed || !stored) return !computed && !stored;
  return *computed == *stored;
}

Result<CloudAgentRunRecord> merge_agent_ingest_checkpoint(const CloudAgentRunRecord& stored,
                                                          const CloudAgentRunRecord& incoming) {
  QV_TRY(validate_project_agent_launch(stored));
  QV_TRY(validate_project_agent_launch(incoming));
  QV_TRY(check_cloud_agent_run_identity(stored, incoming));

  const auto stored_launch = read_project_agent_launch(stored.snapshot);
  const auto incoming_launch = read_project_agent_launch(incoming.snapshot);
  // Compared in written form, so key order or spacing in the two snapshots makes no difference. If
  // either side has no launch, there is nothing to contradict.
  if (stored_launch && incoming_launch &&
      json::write_json(*stored_launch) != json::write_json(*incoming_launch)) {
    return fail(AppError::other("Cloud Agent run " + incoming.run_id +
                                " creative parent cannot change after checkpoint"));
  }
  if (stored.final_asset_id && incoming.final_asset_id &&
      *stored.final_asset_id != *incoming.final_asset_id) {
    return fail(AppError::other("Cloud Agent run " + incoming.run_id +
                                " final asset cannot change after ingest"));
  }

  // A terminal status is not left again: stored "succeeded" against incoming "running" or "failed"
  // keeps the stored record as base. With equal statuses the incoming one is the base, so its
  // newer snapshot is used.
  const bool keep_stored = is_terminal_status(stored.status) && incoming.status != stored.status;
  const CloudAgentRunRecord& base = keep_stored ? stored : incoming;
  CloudAgentRunRecord merged = base;
  merged.snapshot_json.reset();
  // Removes an ingest checkpoint that came with the base; only the stored one can return, after
  // the check at the end.
  if (merged.snapshot.is_object()) merged.snapshot.erase(std::string(kAgentIngestSnapshotKey));
  merged.conversation_id = stored.conversation_id;
  merged.skill_id = stored.skill_id;
  merged.intent_prompt = stored.intent_prompt;
  merged.reference_asset_ids = stored.reference_asset_ids;
  merged.project_id = stored.project_id;
  merged.thread_id = stored.thread_id;
  merged.creative_launch_id = stored.creative_launch_id;
  merged.created_at = stored.created_at;
  merged.updated_at = std::max(stored.updated_at, incoming.updated_at);
  merged.final_asset_id = stored.final_asset_id ? stored.final_asset_id : incoming.final_asset_id;
  // When the stored record is the base, incoming feedback is ignored as well; otherwise it
  // replaces the stored value only if it is set.
  merged.feedback_action = (keep_stored || !incoming.feedback_action) ? stored.feedback_action
                                                                      : incoming.feedback_action;

  // Must run before the ingest check below, which requires download marks that a new reply may not
  // carry.
  carry_download_marks(stored.snapshot, merged.snapshot);
  // The stored launch is written back even if the new snapshot lacks it, so the run keeps its
  // owner data.
  if (stored_launch) QV_TRY(write_project_agent_launch(merged.snapshot, *stored_launch));

  // The stored checkpoint survives only if it fits the merged record. If the reply lists a new
  // hash for a visible artifact, the fingerprint differs and the checkpoint is left out, so the
  // run no longer counts as ingested.
  if (const auto* checkpoint = member(stored.snapshot, kAgentIngestSnapshotKey);
      checkpoint && merged.snapshot.is_object() &&
      read_agent_ingest_checkpoint(merged, *checkpoint)) {
    merged.snapshot[std::string(kAgentIngestSnapshotKey)] = *checkpoint;
  }
  return merged;
}

}  // namespace qv::core::agent_runs
