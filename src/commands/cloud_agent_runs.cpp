// The cloud Agent run commands that read and answer runs: get (the pages' poll), list, latest,
// the four interaction commands and the two previews. Every command that returns a refreshed
// run announces it on "creative://changed" when it belongs to a project thread.
#include "cloud/agent_run/agent_run_client.h"
#include "commands/register.h"
#include "core/agent_runs/artifact_download.h"
#include "core/agent_runs/interactions.h"
#include "core/agent_runs/refresh.h"
#include "core/agent_runs/run_queries.h"
#include "core/agent_runs/run_store.h"
#include "core/events.h"
#include "lib/command_rows.h"

namespace qv::commands {
namespace {

namespace ar = core::agent_runs;
using RunJson = nlohmann::ordered_json;

struct AgentRunCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<ar::AgentRunFunction> cloud;

  static AgentRunCommands from(const CommandDeps& d) {
    return {d.db, d.paths, cloud::make_agent_run_function(d.auth)};
  }
};

struct RunIdArgs {
  std::string run_id;
  static constexpr auto json_record =
      json::record({.name = "CloudAgentRunIdArgs"}, json::field("runId", &RunIdArgs::run_id));
};

struct ApprovalArgs {
  std::string run_id;
  std::string approval_id;
  bool approve = false;
  using R = ApprovalArgs;
  static constexpr auto json_record =
      json::record({.name = "CloudAgentApprovalArgs"}, json::field("runId", &R::run_id),
                   json::field("approvalId", &R::approval_id), json::field("approve", &R::approve));
};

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
  std::optional<std::string> text;
  using R = FeedbackArgs;
  static constexpr auto json_record = json::record(
      {.name = "CloudAgentFeedbackArgs"}, json::field("runId", &R::run_id),
      json::field("feedbackAction", &R::feedback_action), json::field("text", &R::text));
};

struct ArtifactArgs {
  std::string run_id;
  std::string artifact_id;
  using R = ArtifactArgs;
  static constexpr auto json_record =
      json::record({.name = "CloudAgentArtifactArgs"}, json::field("runId", &R::run_id),
                   json::field("artifactId", &R::artifact_id));
};

void announce(const lib::CallContext& ctx, const ar::CloudAgentRunRecord& run) {
  if (auto payload = ar::run_change_payload(run)) {
    ctx.app().emit_event(core::events::kCreativeChanged, *payload);
  }
}

// The reply of a command that ends with a refreshed run: announced, then written.
lib::Task<RunJson> reply_with_run(const lib::CallContext& ctx,
                                  Result<ar::CloudAgentRunRecord> run) {
  if (!run) co_return std::unexpected(std::move(run).error());
  announce(ctx, *run);
  co_return ar::serialize_cloud_agent_run(*run);
}

lib::Task<RunJson> cloud_agent_get(AgentRunCommands deps, lib::CallContext ctx, RunIdArgs a) {
  auto run = co_await ar::refresh_cloud_agent_run(*deps.db, *deps.cloud, std::move(a.run_id));
  co_return co_await reply_with_run(ctx, std::move(run));
}

lib::Task<RunJson> cloud_agent_list(AgentRunCommands deps, lib::CallContext ctx, lib::NoArgs) {
  auto runs = co_await ctx.blocking([&]() -> Result<std::vector<ar::CloudAgentRunRecord>> {
    auto listed = QV_TRY(ar::list_cloud_agent_runs(*deps.db, 100));
    ar::recover_listed_agent_runs(*deps.db, listed);
    return listed;
  });
  if (!runs) co_return std::unexpected(std::move(runs).error());
  RunJson out = RunJson::array();
  for (const auto& run : *runs) out.push_back(ar::serialize_cloud_agent_run(run));
  co_return out;
}

lib::Task<RunJson> cloud_agent_latest(AgentRunCommands deps, lib::CallContext ctx, lib::NoArgs) {
  auto runs = co_await ctx.blocking([&]() -> Result<std::vector<ar::CloudAgentRunRecord>> {
    auto listed = QV_TRY(ar::list_cloud_agent_runs(*deps.db, 1));
    ar::recover_listed_agent_runs(*deps.db, listed);
    return listed;
  });
  if (!runs) co_return std::unexpected(std::move(runs).error());
  if (runs->empty()) co_return RunJson();
  co_return ar::serialize_cloud_agent_run(runs->front());
}

lib::Task<RunJson> cloud_agent_decide_approval(AgentRunCommands deps, lib::CallContext ctx,
                                               ApprovalArgs a) {
  auto run = co_await ar::decide_cloud_agent_approval(*deps.db, *deps.cloud, std::move(a.run_id),
                                                      std::move(a.approval_id), a.approve);
  co_return co_await reply_with_run(ctx, std::move(run));
}

lib::Task<RunJson> cloud_agent_answer_clarification(AgentRunCommands deps, lib::CallContext ctx,
                                                    ClarificationArgs a) {
  auto run = co_await ar::answer_cloud_agent_clarification(
      *deps.db, *deps.cloud, std::move(a.run_id), std::move(a.clarification_id),
      std::move(a.context_hash), std::move(a.answer));
  co_return co_await reply_with_run(ctx, std::move(run));
}

lib::Task<RunJson> cloud_agent_cancel(AgentRunCommands deps, lib::CallContext ctx, RunIdArgs a) {
  auto run = co_await ar::cancel_cloud_agent_run(*deps.db, *deps.cloud, std::move(a.run_id));
  co_return co_await reply_with_run(ctx, std::move(run));
}

lib::Task<RunJson> cloud_agent_feedback(AgentRunCommands deps, lib::CallContext ctx,
                                        FeedbackArgs a) {
  auto run = co_await ar::send_cloud_agent_feedback(
      *deps.db, *deps.cloud, std::move(a.run_id), std::move(a.feedback_action), std::move(a.text));
  co_return co_await reply_with_run(ctx, std::move(run));
}

lib::Task<RunJson> preview(AgentRunCommands deps, ArtifactArgs a) {
  auto run = co_await ar::refresh_cloud_agent_run(*deps.db, *deps.cloud, a.run_id);
  if (!run) co_return std::unexpected(std::move(run).error());
  auto file = co_await ar::download_agent_artifact(deps.paths->root, *deps.cloud, *run,
                                                   std::move(a.artifact_id), deps.db->file_env());
  if (!file) co_return std::unexpected(std::move(file).error());
  co_return ar::write_agent_preview(*file);
}

lib::Task<RunJson> cloud_agent_preview_artifact(AgentRunCommands deps, lib::CallContext,
                                                ArtifactArgs a) {
  co_return co_await preview(std::move(deps), std::move(a));
}

lib::Task<RunJson> cloud_agent_preview_final(AgentRunCommands deps, lib::CallContext,
                                             ArtifactArgs a) {
  co_return co_await preview(std::move(deps), std::move(a));
}

}  // namespace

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
  return {};
}

}  // namespace qv::commands
