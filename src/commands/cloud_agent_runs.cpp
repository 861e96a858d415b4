// The cloud Agent run commands: start, get (the pages' poll), list, latest, the four interaction
// commands, the two previews, the two ingests and the local task. Every command that returns a
// refreshed run announces it on "creative://changed" when it belongs to a project thread.
#include "commands/cloud_agent_runs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cloud/agent_run/agent_run_client.h"
#include "commands/register.h"
#include "core/agent_runs/artifact_download.h"
#include "core/agent_runs/ingest.h"
#include "core/agent_runs/interactions.h"
#include "core/agent_runs/local_task.h"
#include "core/agent_runs/refresh.h"
#include "core/agent_runs/run_queries.h"
#include "core/agent_runs/run_store.h"
#include "core/agent_runs/unified_start.h"
#include "core/events.h"
#include "generation/local_engine.h"
#include "lib/command_rows.h"
#include "providers/cloud/cloud_image.h"

namespace qv::commands {
namespace {

namespace ar = core::agent_runs;
using RunJson = nlohmann::ordered_json;
// A run as serialize_cloud_agent_run writes it, typed for the pages.
using RunReply = lib::RawReply<ar::CloudAgentRunRecord>;

// The C++ name can be short because it is local to this file; the record carries the longer name
// CloudAgentRunIdArgs.
struct RunIdArgs {
  std::string run_id;
  static constexpr auto json_record =
      json::record({.name = "CloudAgentRunIdArgs"}, json::field("runId", &RunIdArgs::run_id));
};

// One command carries both decisions: `approve` true grants the approval and false refuses it. The
// default is false, so a record that was not filled in does not grant anything.
struct ApprovalArgs {
  std::string run_id;
  std::string approval_id;
  bool approve = false;
  using R = ApprovalArgs;
  static constexpr auto json_record =
      json::record({.name = "CloudAgentApprovalArgs"}, json::field("runId", &R::run_id),
                   json::field("approvalId", &R::approval_id), json::field("approve", &R::approve));
};

// The context hash is passed on unchanged beside the answer; nothing in this file computes or
// compares it.
struct ClarificationArgs {
  std::string run_id;
  std::string clarification_id;
  std::string context_hash;
  std::string answer;
  using R = ClarificationArgs;
  static constexpr auto json_record =
      json::record({.name = "CloudAgentClarificationArgs"}, json::field("runId", &R::run_id),
                   json::field("clarificationId", &R::clarification_id),
                   json::field("contextHash", &R::context_hash), json::field("answer", &R::answer));
};

struct FeedbackArgs {
  std::string run_id;
  std::string feedback_action;
  // Optional, so feedback that is only an action stays distinct from feedback with an empty text.
  std::optional<std::string> text;
  using R = FeedbackArgs;
  static constexpr auto json_record = json::record(
      {.name = "CloudAgentFeedbackArgs"}, json::field("runId", &R::run_id),
      json::field("feedbackAction", &R::feedback_action), json::field("text", &R::text));
};

// Used by both previews and by the final ingest, which each need one artifact of one run.
struct ArtifactArgs {
  std::string run_id;
  std::string artifact_id;
  using R = ArtifactArgs;
  static constexpr auto json_record =
      json::record({.name = "CloudAgentArtifactArgs"}, json::field("runId", &R::run_id),
                   json::field("artifactId", &R::artifact_id));
};

// The sink captures the address of the app and not the context, so it may be kept after the call's
// context is gone. The app itself has to outlive it.
ar::AgentEventSink event_sink(const lib::CallContext& ctx) {
  return [app = &ctx.app()](std::string_view name, const nlohmann::json& payload) {
    app->emit_event(name, payload);
  };
}

// run_change_payload gives nothing for a run that has no project thread, and then no event goes
// out.
void announce(const lib::CallContext& ctx, const ar::CloudAgentRunRecord& run) {
  if (auto payload = ar::run_change_payload(run)) {
    ctx.app().emit_event(core::events::kCreativeChanged, *payload);
  }
}

// The reply of a command that ends with a refreshed run: announced, then written.
lib::Task<RunReply> reply_with_run(const lib::CallContext& ctx,
                                   Result<ar::CloudAgentRunRecord> run) {
  // A failed run is passed on before anything is announced. `ctx` is a reference into the caller's
  // coroutine frame, which holds because each caller awaits this task at once; a task stored for
  // later would be left with a dangling reference.
  if (!run) co_return std::unexpected(std::move(run).error());
  announce(ctx, *run);
  co_return RunReply(ar::serialize_cloud_agent_run(*run));
}

// A poll is not a silent read: it refreshes the run through the cloud client, and a run of a
// project thread is announced each time the refresh succeeds.
lib::Task<RunReply> cloud_agent_get(AgentRunCommands deps, lib::CallContext ctx, RunIdArgs a) {
  auto run = co_await ar::refresh_cloud_agent_run(*deps.db, *deps.cloud, std::move(a.run_id));
  co_return co_await reply_with_run(ctx, std::move(run));
}

// A listing is up to 100 runs of up to megabytes each: their snapshots go out as stored.
lib::Task<lib::RawReply<std::vector<ar::CloudAgentRunRecord>>> cloud_agent_list(
    AgentRunCommands deps, lib::CallContext ctx, lib::NoArgs) {
  // Capturing by reference works because this coroutine stays suspended, with `deps` in its frame,
  // until the blocking work has finished.
  auto text = co_await ctx.blocking(
      [&]() -> Result<std::string> { return ar::list_cloud_agent_runs_text(*deps.db, 100); });
  if (!text) co_return std::unexpected(std::move(text).error());
  // The text is moved into the reply without being parsed into records; the type argument only
  // tells the pages what it holds.
  co_return lib::RawReply<std::vector<ar::CloudAgentRunRecord>>(std::move(*text));
}

lib::Task<lib::RawReply<std::optional<ar::CloudAgentRunRecord>>> cloud_agent_latest(
    AgentRunCommands deps, lib::CallContext ctx, lib::NoArgs) {
  // Asks for a list of one run, so the same query serves the listing and the latest run. Recovery
  // gets that list before the run is written out.
  auto text = co_await ctx.blocking([&]() -> Result<std::string> {
    auto listed = QV_TRY(ar::list_cloud_agent_runs(*deps.db, 1));
    ar::recover_listed_agent_runs(*deps.db, listed);
    // With no run stored, the reply is the JSON literal null, which matches the optional in the
    // reply type. An empty string would not be valid JSON.
    if (listed.empty()) return std::string("null");
    auto written = ar::write_stored_cloud_agent_run(listed.front());
    // The writer's error is wrapped in an AppError here, because that is the error type this
    // Result carries.
    if (!written) return fail(AppError::other(std::move(written).error()));
    return std::move(*written);
  });
  if (!text) co_return std::unexpected(std::move(text).error());
  co_return lib::RawReply<std::optional<ar::CloudAgentRunRecord>>(std::move(*text));
}

// Like the answer, cancel and feedback commands below, it sends the user's action through the core
// and ends in reply_with_run, so the page gets the run as it stands afterwards and the other
// windows hear of it.
lib::Task<RunReply> cloud_agent_decide_approval(AgentRunCommands deps, lib::CallContext ctx,
                                                ApprovalArgs a) {
  auto run = co_await ar::decide_cloud_agent_approval(*deps.db, *deps.cloud, std::move(a.run_id),
                                                      std::move(a.approval_id), a.approve);
  co_return co_await reply_with_run(ctx, std::move(run));
}

lib::Task<RunReply> cloud_agent_answer_clarification(AgentRunCommands deps, lib::CallContext ctx,
                                                     ClarificationArgs a) {
  auto run = co_await ar::answer_cloud_agent_clarification(
      *deps.db, *deps.cloud, std::move(a.run_id), std::move(a.clarification_id),
      std::move(a.context_hash), std::move(a.answer));
  co_return co_await reply_with_run(ctx, std::move(run));
}

// The reply is the run record that the cancel returns, so the page reads the outcome from the run
// and need not assume it.
lib::Task<RunReply> cloud_agent_cancel(AgentRunCommands deps, lib::CallContext ctx, RunIdArgs a) {
  auto run = co_await ar::cancel_cloud_agent_run(*deps.db, *deps.cloud, std::move(a.run_id));
  co_return co_await reply_with_run(ctx, std::move(run));
}

lib::Task<RunReply> cloud_agent_feedback(AgentRunCommands deps, lib::CallContext ctx,
                                         FeedbackArgs a) {
  auto run = co_await ar::send_cloud_agent_feedback(
      *deps.db, *deps.cloud, std::move(a.run_id), std::move(a.feedback_action), std::move(a.text));
  co_return co_await reply_with_run(ctx, std::move(run));
}

// Refreshes the run first, so the artifact is looked up in its current state, then downloads the
// file under the library root and replies with a description of it. The refreshed run is not
// returned, and so it is not announced.
lib::Task<RunJson> preview(AgentRunCommands deps, ArtifactArgs a) {
  auto run = co_await ar::refresh_cloud_agent_run(*deps.db, *deps.cloud, a.run_id);
  if (!run) co_return std::unexpected(std::move(run).error());
  auto file = co_await ar::download_agent_artifact(deps.paths->root, *deps.cloud, *run,
                                                   std::move(a.artifact_id), deps.db->file_env());
  if (!file) co_return std::unexpected(std::move(file).error());
  co_return ar::write_agent_preview(*file);
}

// The call context goes unused, since a preview emits no event. This command and the final preview
// do the same work; the artifact id decides which file is shown.
lib::Task<RunJson> cloud_agent_preview_artifact(AgentRunCommands deps, lib::CallContext,
                                                ArtifactArgs a) {
  co_return co_await preview(std::move(deps), std::move(a));
}

lib::Task<RunJson> cloud_agent_preview_final(AgentRunCommands deps, lib::CallContext,
                                             ArtifactArgs a) {
  co_return co_await preview(std::move(deps), std::move(a));
}

lib::Task<RunReply> cloud_agent_start(AgentRunCommands deps, lib::CallContext ctx,
                                      ar::CloudAgentStartArgs a) {
  // The core gets the image preparation and the event output as callbacks, so it needs neither the
  // provider code nor the app. Because the start holds the event sink itself, this handler does
  // not call announce.
  ar::AgentStartPeers peers{
      .cloud = *deps.cloud,
      .prepare =
          [](std::filesystem::path path) {
            return providers::cloud::prepare_agent_reference_images(std::move(path));
          },
      .emit = event_sink(ctx)};
  // `deps` stays in this frame across the await, which keeps the database and the cloud client
  // alive while the start runs.
  auto run = co_await ar::start_cloud_agent_run(*deps.db, std::move(peers), std::move(a));
  if (!run) co_return std::unexpected(std::move(run).error());
  co_return RunReply(ar::serialize_cloud_agent_run(*run));
}

// The data folder and the run locks are bare pointers borrowed from `deps`, and are null when
// their shared_ptr is empty. The caller has to keep `deps` alive until the ingest ends; both
// ingest commands do so by awaiting it in their own frame.
ar::IngestPeers ingest_peers(const AgentRunCommands& deps, const lib::CallContext& ctx) {
  return {.cloud = *deps.cloud,
          .emit = event_sink(ctx),
          .paths = *deps.paths,
          .data_folder = deps.workspace.get(),
          .run_locks = deps.ingest_locks.get()};
}

// Takes only the run id and replies with a list of library assets, whereas the final ingest names
// one artifact and replies with one asset.
lib::Task<std::vector<core::assets::Asset>> cloud_agent_ingest_artifacts(AgentRunCommands deps,
                                                                         lib::CallContext ctx,
                                                                         RunIdArgs a) {
  auto assets = co_await ar::ingest_cloud_agent_artifacts(*deps.db, ingest_peers(deps, ctx),
                                                          std::move(a.run_id));
  co_return assets;
}

lib::Task<core::assets::Asset> cloud_agent_ingest_final(AgentRunCommands deps, lib::CallContext ctx,
                                                        ArtifactArgs a) {
  // Uses the same lock set from `deps` as the ingest of all artifacts, so the core can keep the
  // two from working on one run together.
  auto asset = co_await ar::ingest_cloud_agent_final(*deps.db, ingest_peers(deps, ctx),
                                                     std::move(a.run_id), std::move(a.artifact_id));
  co_return asset;
}

// The Dreamina model version of the settings as they are when a task asks for the engine.
std::function<std::optional<std::string>()> dreamina_model_version(
    std::shared_ptr<lib::SettingsState> settings) {
  // The returned function owns the settings pointer and reads it at each call. If the user changes
  // the model version after the task was started but before the engine asks, the new version is
  // used.
  return [settings = std::move(settings)]() -> std::optional<std::string> {
    // Without settings no version is named, and the choice is left to the engine.
    if (!settings) return std::nullopt;
    return lib::settings_snapshot(*settings).dreamina_model_version;
  };
}

lib::Task<RunReply> cloud_agent_execute_local_task(AgentRunCommands deps, lib::CallContext ctx,
                                                   RunIdArgs a) {
  // The Dreamina permit comes from `deps` and is not made here, so this task waits on the same
  // permit as the other holders of it. A semaphore created per call would hold nobody back.
  ar::LocalTaskPeers peers{
      .cloud = *deps.cloud,
      .engine = generation::local_engine_run(deps.engines, dreamina_model_version(deps.settings)),
      .library_root = deps.paths->root,
      .dreamina_lock = deps.dreamina_lock,
      .task_locks = deps.task_locks.get(),
      .providers = deps.providers};
  // The task locks were passed as a bare pointer, so `deps` must stay in this frame until the task
  // is done.
  auto run = co_await ar::execute_agent_local_task(*deps.db, std::move(peers), std::move(a.run_id));
  if (!run) co_return std::unexpected(std::move(run).error());
  co_return RunReply(ar::serialize_cloud_agent_run(*run));
}

}  // namespace

// The strings are the names the pages call, so renaming one breaks its callers even though the C++
// still compiles. The first refused name ends the registration with its error.
Result<void> register_cloud_agent_run_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<AgentRunCommands> d(dispatcher, deps);
  QV_TRY(d.add("cloud_agent_get", cloud_agent_get));
  QV_TRY(d.add("cloud_agent_list", cloud_agent_list));
  QV_TRY(d.add("cloud_agent_latest", cloud_agent_latest));
  QV_TRY(d.add("cloud_agent_decide_approval", cloud_agent_decide_approval));
  QV_TRY(d.add("cloud_agent_answer_clarification", cloud_agent_answer_clarification));
  QV_TRY(d.add("cloud_agent_cancel", cloud_agent_cancel));
  QV_TRY(d.add("cloud_agent_feedback", cloud_agent_feedback));
  QV_TRY(d.add("cloud_agent_preview_artifact", cloud_agent_preview_artifact));
  QV_TRY(d.add("cloud_agent_preview_final", cloud_agent_preview_final));
  QV_TRY(d.add("cloud_agent_start", cloud_agent_start));
  QV_TRY(d.add("cloud_agent_ingest_artifacts", cloud_agent_ingest_artifacts));
  QV_TRY(d.add("cloud_agent_ingest_final", cloud_agent_ingest_final));
  QV_TRY(d.add("cloud_agent_execute_local_task", cloud_agent_execute_local_task));
  return {};
}

}  // namespace qv::commands
