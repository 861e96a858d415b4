/*
 * Puts old generation conversations and agent runs on project canvases, one source per call.
 * apply_backfill_source makes sure of the project, then the thread, and then branches by kind: a
 * generation source is projected turn by turn, an agent run as one launch with its group and, if
 * there is one, its final asset. Both branches collect node ids and finish by writing project and
 * thread into the source's own rows. undo_backfill_source takes such node ids back as keys and
 * clears cards, links and rows, so an id left out of the list leaves its card behind.
 */
#include "core/marlinfold/apply.h"

#include <set>

#include "core/agent_runs/artifact_projection.h"
#include "core/agent_runs/run_projection.h"
#include "core/agent_runs/snapshot_records.h"
#include "core/assets/asset.h"
#include "core/canvas/agent_launch.h"
#include "core/canvas/generation_projection.h"
#include "core/canvas/materialize.h"
#include "core/canvas/projection.h"
#include "core/canvas/records.h"
#include "core/canvas/thread_commands.h"
#include "core/marlinfold/stable_ids.h"
#include "support/json_value.h"
#include "support/unicode.h"

namespace qv::core::marlinfold {
namespace {

constexpr std::string_view kDefaultThreadTitle = "历史创作";
constexpr std::size_t kThreadTitleLimit = 64;

// The generation jobs of source ?1 (the rows `generation_job_rows` lists). A job whose payload is
// not JSON belongs to no source (the collection passes it over); json_extract on it would fail
// the statement for every source.
constexpr char kSourceJobs[] =
    "kind='generation' AND CASE WHEN json_valid(payload) THEN "
    "(json_extract(payload,'$.conversation_id')=?1 OR "
    "(json_extract(payload,'$.conversation_id') IS NULL AND json_extract(payload,'$.id')=?1)) "
    "ELSE 0 END";

// A project already in the source set only needs its canvas. Any other id has to be one the plan
// gives a title for, and the project is created under that title; an id found in neither place is
// an error.
Result<void> ensure_target_project(db::Database& db, const BackfillSourceSet& set,
                                   const BackfillPlan& plan, const std::string& project_id,
                                   std::int64_t now) {
  if (set.project_names.contains(project_id)) {
    QV_TRY(canvas::ensure_project_canvas(db, project_id));
    return {};
  }
  auto title = plan.project_names.find(project_id);
  if (title == plan.project_names.end()) {
    return fail(AppError::other("missing system project title for " + project_id));
  }
  canvas::CanvasMaterialization m;
  m.value.project_id = project_id;
  m.value.name = title->second;
  // The path is a made-up text rather than a folder: project id "p1" gives "system:p1" for both
  // path and key, so each system project has its own.
  m.value.workspace_path = "system:" + project_id;
  m.value.workspace_key = m.value.workspace_path;
  m.value.kind = "builtin";
  m.value.title_source = canvas::TitleSource::kManual;
  m.value.draft_json = R"({"schema_version":1})";
  QV_TRY(canvas::materialize_project_canvas(db, m, now));
  return {};
}

// What the plan knows about one thread: the key of its oldest source, which supplies title and
// dates, and how many sources share it. A thread the plan does not list leaves the key empty and
// the count 0.
struct ThreadDraft {
  std::string primary_key;
  std::size_t source_count = 0;
};

ThreadDraft thread_sources(const BackfillSourceSet& set, const BackfillPlan& plan,
                           const std::string& thread_id) {
  ThreadDraft d;
  std::pair<std::int64_t, std::string> best;
  auto keys = plan.sources_by_thread.find(thread_id);
  if (keys == plan.sources_by_thread.end()) return d;
  for (const auto& key : keys->second) {
    // Pairs compare by time and then by key: (90, "z") beats (100, "a"), and (100, "a") beats
    // (100, "b"). The choice therefore does not depend on the order in which the plan lists the
    // keys.
    std::pair<std::int64_t, std::string> candidate{source_created_at(set, key), key};
    // The increment runs for each key and also marks the first one, which is taken without a
    // comparison. Compared with the default pair (0, ""), a source with a positive time would
    // never win.
    if (d.source_count++ == 0 || candidate < best) best = std::move(candidate);
  }
  d.primary_key = std::move(best.second);
  return d;
}

// Takes the title from an agent run's intent prompt or from the first turn of a generation source.
// A source that is not in the set, or has no turns, gets the default title instead of an error.
std::string primary_title(const BackfillSourceSet& set, const std::string& primary_key) {
  const SourceKey k = split_source_key(primary_key);
  if (k.is_agent()) {
    auto it = set.agent_sources.find(k.id);
    if (it == set.agent_sources.end()) return std::string(kDefaultThreadTitle);
    return backfill_thread_title(it->second.intent_prompt);
  }
  auto it = set.generation_sources.find(k.id);
  if (it == set.generation_sources.end()) return std::string(kDefaultThreadTitle);
  const auto turns = build_prompt_node_payload(it->second);
  if (turns.empty()) return std::string(kDefaultThreadTitle);
  return backfill_thread_title(turns.front().prompt);
}

// The first source applied creates the thread; later sources of the same thread find it and leave
// it as it is. Title and dates come from the primary source rather than from `t`, so it does not
// matter which source of a merged thread comes first.
Result<void> ensure_thread(db::Database& db, const BackfillSourceSet& set, const BackfillPlan& plan,
                           const ApplyTarget& t, const std::string& project_id, std::int64_t now) {
  if (QV_TRY(canvas::get_creative_thread(db, t.thread_id))) return {};
  const ThreadDraft draft = thread_sources(set, plan, t.thread_id);
  canvas::NewCreativeThread thread;
  thread.id = t.thread_id;
  thread.project_id = project_id;
  thread.title = primary_title(set, draft.primary_key);
  // Two or more planned sources make the thread a merged one whatever their kinds; otherwise the
  // kind of the source at hand decides.
  thread.origin = draft.source_count >= 2 ? canvas::ThreadOrigin::kMergedLegacy
                  : t.source.is_agent()   ? canvas::ThreadOrigin::kAgentBackfill
                                          : canvas::ThreadOrigin::kGenerationBackfill;
  QV_TRY(canvas::create_creative_thread(db, thread, now));
  auto conn = db.lock();
  // The thread was created with `now`; this sets both dates back to the primary source's time, so
  // that an old conversation does not look new.
  QV_TRY(conn.execute("UPDATE creative_threads SET created_at=?2,updated_at=?2 WHERE id=?1",
                      t.thread_id, source_created_at(set, draft.primary_key)));
  return {};
}

// Whether an earlier output card of this thread shows the asset stored at `path`. A failing
// query counts as no.
bool thread_shows_output_at(db::Database& db, const std::string& path,
                            const std::string& thread_id) {
  auto conn = db.lock();
  auto r = conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM assets a JOIN canvas_nodes n ON n.asset_id=a.id WHERE "
      "a.store_path=?1 AND n.thread_id=?2 AND n.role IN ('output','intermediate','final') AND "
      "n.hidden_at IS NULL)",
      path, thread_id);
  return r.value_or(false);
}

// Handles one turn in three steps: the prompt with its parent and references, then the outputs,
// then the dates of its cards. `nodes` gathers the ids for the caller, and `placed_paths` hands
// the output paths of this source's earlier turns on to the later ones.
Result<void> project_turn(db::Database& db, const GenerationSource& source, const PromptTurn& turn,
                          const ApplyTarget& t, const std::string& project_id,
                          std::set<std::string>& placed_paths, std::vector<std::string>& nodes) {
  std::optional<std::string> parent;
  for (const auto& path : turn.references) {
    // The first reference that is already an output in the thread becomes the parent. With
    // references [a, b], where only b came out of an earlier turn, b is chosen; with no match the
    // turn has no parent. The set is asked first, which spares the query for outputs of this same
    // source.
    if (placed_paths.contains(path) || thread_shows_output_at(db, path, t.thread_id)) {
      parent = path;
      break;
    }
  }
  canvas::GenerationProjectionRequest r;
  r.project_id = project_id;
  r.thread_id = t.thread_id;
  r.generation_conversation_id = source.id;
  r.job_id = turn.job_id;
  r.turn_key = turn.turn_key;
  r.prompt = turn.prompt;
  r.applied_prompt = turn.applied_prompt;
  r.provider = turn.provider;
  r.references = turn.references;
  r.provider_session_id = turn.session_id;
  r.visual_profile = turn.visual_profile;
  r.parent_asset_path = parent;
  r.creative_relation = canvas::CreativeRelation::kContinued;
  auto placed = QV_TRY(canvas::project_generation_onto_canvas(db, r));
  nodes.push_back(placed.prompt_node_id);
  if (placed.parent_node_id) nodes.push_back(*placed.parent_node_id);
  nodes.insert(nodes.end(), placed.reference_node_ids.begin(), placed.reference_node_ids.end());

  std::vector<assets::Asset> outputs;
  // An output asset that is gone or cannot be read is passed over, and the turn goes on with the
  // rest.
  for (const auto& asset_id : turn.outputs) {
    auto asset = assets::get_asset(db, asset_id);
    if (asset && *asset) outputs.push_back(std::move(**asset));
  }
  auto output_ids = QV_TRY(canvas::project_generation_outputs(
      db, project_id, t.thread_id, turn.job_id, turn.turn_key, turn.session_id, outputs));
  nodes.insert(nodes.end(), output_ids.begin(), output_ids.end());
  // Recorded after this turn has chosen its parent, so only later turns look these paths up.
  // References are matched by path, so an asset without a stored path has nothing to record.
  for (const auto& asset : outputs) {
    if (asset.store_path) placed_paths.insert(*asset.store_path);
  }

  // Only the turn's own cards: in a merged thread another conversation's turn may carry the same
  // turn key or job id. The member text is exact, never a pattern: ids may hold "%", "_", quotes
  // or escaped control characters.
  const auto own_cards = turn_node_keys(turn);
  // Comes last because the turn's prompt and output cards must exist before they can be given the
  // turn's own time.
  auto conn = db.lock();
  QV_TRY(canvas::redate_thread_cards(
      conn, project_id, t.thread_id, own_cards, payload_member_text("job_id", turn.job_id),
      payload_member_text("turn_key", turn.turn_key), turn.created_at));
  return {};
}

// Turns are projected in order, because a later one may continue an output of an earlier one. A
// failing turn returns at once and leaves the earlier turns on the canvas; the job rows are
// touched only after the last turn has succeeded.
Result<std::vector<std::string>> apply_generation(db::Database& db, const BackfillSourceSet& set,
                                                  const GenerationSource& source,
                                                  const ApplyTarget& t,
                                                  const std::string& project_id) {
  const auto turns = build_prompt_node_payload(source);
  if (turns.empty()) return fail(AppError::other("generation source has no recoverable turn"));
  std::vector<std::string> nodes;
  std::set<std::string> placed_paths;
  for (const auto& turn : turns) {
    QV_TRY(project_turn(db, source, turn, t, project_id, placed_paths, nodes));
  }
  // project_turn takes the database lock for itself, so this one is taken only after the loop.
  auto conn = db.lock();
  if (auto rows = set.generation_job_rows.find(source.id); rows != set.generation_job_rows.end()) {
    // One transaction over all rows, so the source's jobs are assigned to the thread together and
    // not in part.
    auto tx = QV_TRY(conn.transaction());
    for (const std::int64_t row : rows->second) {
      QV_TRY(conn.execute("UPDATE task_queue SET project_id=?2,thread_id=?3 WHERE rowid=?1", row,
                          project_id, t.thread_id));
    }
    QV_TRY(tx.commit());
  }
  return nodes;
}

// The first of the run's reference assets that an earlier output card of the thread shows; a
// failing query counts as no.
std::optional<std::string> agent_parent_asset(db::Database& db, const AgentSource& run,
                                              const std::string& thread_id) {
  auto conn = db.lock();
  for (const auto& asset_id : run.reference_asset_ids) {
    auto shown = conn.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM canvas_nodes WHERE thread_id=?1 AND asset_id=?2 AND role IN "
        "('output','intermediate','final') AND hidden_at IS NULL)",
        thread_id, asset_id);
    if (shown.value_or(false)) return asset_id;
  }
  return std::nullopt;
}

// Draws the launch cards, places the run's group, adds the final asset and updates the run's row,
// in that order. The launch id is derived from the run id and goes to the cards, the placement and
// the row alike, which ties the three together.
Result<std::vector<std::string>> apply_agent(db::Database& db, const AgentSource& run,
                                             const ApplyTarget& t, const std::string& project_id) {
  canvas::ProjectAgentLaunchInput launch;
  launch.project_id = project_id;
  launch.thread_id = t.thread_id;
  launch.launch_id = agent_launch_id(run.run_id);
  launch.prompt = run.intent_prompt;
  launch.provider = "cloud";
  if (const nlohmann::json* fields = json_member(run.snapshot, "run")) {
    launch.visual_profile = copy_visual_profile_fields(*fields);
  }
  // Only references whose asset can still be read are drawn. A read error counts as a missing
  // asset here, unlike for the final asset further down.
  for (const auto& asset_id : run.reference_asset_ids) {
    auto asset = assets::get_asset(db, asset_id);
    if (asset && *asset) launch.reference_asset_ids.push_back(asset_id);
  }
  // Looked up before this launch is drawn, so that its own cards play no part. The search goes
  // through the run's full reference list, not the filtered one above.
  launch.parent_asset_id = agent_parent_asset(db, run, t.thread_id);
  auto drawn = QV_TRY(canvas::create_agent_launch_nodes(db, launch));
  std::vector<std::string> nodes{drawn.prompt_node_id};
  if (drawn.parent_node_id) nodes.push_back(*drawn.parent_node_id);
  nodes.insert(nodes.end(), drawn.reference_node_ids.begin(), drawn.reference_node_ids.end());

  const agent_runs::AgentRunIdentity identity{run.run_id, run.conversation_id, run.skill_id,
                                              run.status};
  QV_TRY(agent_runs::place_agent_run(
      db, project_id, t.thread_id, launch.launch_id,
      agent_runs::agent_group_payload_from_run(identity, run.snapshot)));
  // The placement's result is not used for an id, so the group's id is computed here from the run
  // id. It has to equal the id the group card is stored under, or an undo with this list would
  // miss that card.
  nodes.push_back(canvas::stable_projection_id("agent-group", run.run_id, "0", "0"));

  if (run.final_asset_id) {
    // A read error ends the apply; a final asset that is gone only means no artifact card.
    if (auto asset = QV_TRY(assets::get_asset(db, *run.final_asset_id))) {
      const std::string artifact_id = final_artifact_id(run.snapshot);
      nodes.push_back(QV_TRY(
          agent_runs::project_agent_artifacts(db, run.run_id, artifact_id, "final", 0, *asset,
                                              final_artifact_mapping_id(run.run_id, artifact_id))));
    }
  }
  auto conn = db.lock();
  QV_TRY(conn.execute(
      "UPDATE cloud_agent_runs SET project_id=?2,thread_id=?3,creative_launch_id=?4 WHERE "
      "run_id=?1",
      run.run_id, project_id, t.thread_id, launch.launch_id));
  return nodes;
}

}  // namespace

// Key "job_id" and value "j1" give "job_id":"j1", quotes included and with no space after the
// colon. Both parts are quoted as JSON, so the text can be compared with a stored payload as it
// stands; a space here would make the search find nothing.
std::string payload_member_text(std::string_view key, std::string_view value) {
  std::string out;
  json::append_quoted(out, key);
  out.push_back(':');
  json::append_quoted(out, value);
  return out;
}

// For "\n  red   fox \r\nnext" the first line is empty, so start moves from 0 to 1; the second
// line splits into "red" and "fox" and the title is "red fox". Later lines are not looked at.
std::string backfill_thread_title(std::string_view text) {
  std::size_t start = 0;
  // start may equal the size, for an empty text or after a final line feed; substr allows that and
  // yields an empty line. After the last line start becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    // Without a further line feed find returns npos, which min turns into the end of the text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    // A carriage return before the line feed is white space and falls away with the split.
    const auto words = text::split_white_space(text.substr(start, end - start));
    if (!words.empty()) {
      std::string joined;
      for (const auto& w : words) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(w);
      }
      // Cut after joining, so runs of blanks in the source text do not use up the limit.
      return std::string(text::truncate_scalars(joined, kThreadTitleLimit));
    }
    start = end + 1;
  }
  return std::string(kDefaultThreadTitle);
}

// All or nothing: when one of the three fields is absent or does not read as its type, there is no
// reference at all rather than a partial one.
std::optional<canvas::VisualProfileRefV1> copy_visual_profile_fields(const nlohmann::json& run) {
  auto id = json_text_member(run, "visual_profile_id");
  auto version = json_int64(json_member(run, "visual_profile_version"));
  auto hash = json_text_member(run, "visual_profile_hash");
  if (!id || !version || !hash) return std::nullopt;
  return canvas::VisualProfileRefV1{std::move(*id), *version, std::move(*hash)};
}

Result<std::vector<std::string>> apply_backfill_source(db::Database& db,
                                                       const BackfillSourceSet& set,
                                                       const BackfillPlan& plan,
                                                       const ApplyTarget& t) {
  const std::int64_t now = db.clock().unix_seconds();
  // The project has to come first, because the thread created below names it.
  QV_TRY(ensure_target_project(db, set, plan, t.project_id, now));
  auto project = plan.project_by_source.find(t.key);
  if (project == plan.project_by_source.end()) {
    return fail(AppError::other("missing project for " + t.key));
  }
  // Only the presence of an entry is tested; the thread id used is t.thread_id. Likewise the
  // thread is filed under the plan's project but the cards under t.project_id, so the caller must
  // pass a target that agrees with the plan.
  if (!plan.thread_by_source.contains(t.key)) {
    return fail(AppError::other("missing thread for " + t.key));
  }
  QV_TRY(ensure_thread(db, set, plan, t, project->second, now));
  // A kind other than kGenerationKind is treated as an agent run.
  if (t.source.kind == kGenerationKind) {
    auto source = set.generation_sources.find(t.source.id);
    if (source == set.generation_sources.end()) {
      return fail(AppError::other("generation source has no recoverable turn"));
    }
    return apply_generation(db, set, source->second, t, t.project_id);
  }
  auto run = set.agent_sources.find(t.source.id);
  if (run == set.agent_sources.end()) {
    return fail(AppError::other("agent run " + t.source.id + " is not among the sources"));
  }
  return apply_agent(db, run->second, t, t.project_id);
}

Result<void> undo_backfill_source(db::Database& db, std::string_view kind,
                                  std::string_view source_id, std::string_view thread_id,
                                  const std::vector<std::string>& node_keys) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  // A key's node may exist elsewhere under that id (the apply then failed on it): only the
  // source's own thread, or a thread-less card of its project, is the source's.
  for (const auto& key : node_keys) {
    QV_TRY(canvas::delete_thread_card(conn, key, thread_id));
  }
  if (kind == kGenerationKind) {
    QV_TRY(conn.execute("DELETE FROM thread_generation_links WHERE generation_conversation_id=?1",
                        source_id));
    // The rows are found again by payload, because this function gets no source set with row ids.
    QV_TRY(conn.execute(
        std::string("UPDATE task_queue SET project_id=NULL,thread_id=NULL WHERE ") + kSourceJobs,
        source_id));
  } else {
    QV_TRY(conn.execute("DELETE FROM thread_agent_links WHERE run_id=?1", source_id));
    // The thread test keeps a run that points to another thread, or was never assigned to this
    // one, as it is.
    QV_TRY(conn.execute(
        "UPDATE cloud_agent_runs SET thread_id=NULL,creative_launch_id=NULL WHERE run_id=?1 AND "
        "thread_id=?2",
        source_id, thread_id));
  }
  // Asked after this source's links are deleted, so it sees only those of other sources. A merged
  // thread that another source still uses stays; without any link left it goes.
  const bool linked = QV_TRY(conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM thread_generation_links WHERE thread_id=?1 UNION ALL SELECT 1 "
      "FROM thread_agent_links WHERE thread_id=?1)",
      thread_id));
  if (!linked) QV_TRY(conn.execute("DELETE FROM creative_threads WHERE id=?1", thread_id));
  QV_TRY(tx.commit());
  return {};
}

}  // namespace qv::core::marlinfold
