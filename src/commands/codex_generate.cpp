// The generation command: one call carries a turn from its checks to the job's end, and answers
// only then (the page learns of the start from the "started" chunk).
#include "commands/command_deps.h"
#include "commands/register.h"
#include "core/generation/diagnostics.h"
#include "generation/generation_job.h"
#include "generation/generation_request.h"
#include "generation/local_engine.h"
#include "generation/preflight.h"
#include "lib/command_rows.h"
#include "lib/settings.h"
#include "net/cloud_access.h"
#include "providers/codex/codex_runner.h"
#include "providers/dreamina/dreamina_cli.h"
#include "support/log.h"

namespace qv::commands {

namespace asio = boost::asio;
using core::generation::GenerationContext;
using generation::CreateImageArgs;
using generation::ValidatedRequest;
using lib::CallContext;

namespace {

// What the generation command takes.
struct GenerateCommands {
  std::shared_ptr<GenerationContext> generation;
  std::shared_ptr<generation::GenerationEngines> engines;
  std::shared_ptr<core::generation::ReferenceChecks> reference_checks;
  std::shared_ptr<net::CloudAccess> cloud;
  std::shared_ptr<lib::SettingsState> settings;
  std::shared_ptr<core::generation::RunningJobRegistry> running_jobs;
  std::shared_ptr<AsyncSemaphore> dreamina_cli_lock;

  static GenerateCommands from(const CommandDeps& d) {
    return {d.generation, d.engines,      d.reference_checks, d.cloud,
            d.settings,   d.running_jobs, d.dreamina_cli_lock};
  }
};

// The engine factory of the job: the cloud context only for cloud ids, the Dreamina model
// version from the settings as they are now.
std::function<Result<std::unique_ptr<core::generation::GenerationProvider>>()> engine_factory(
    const GenerateCommands& deps, const std::optional<std::string>& provider) {
  std::shared_ptr<net::CloudAccess> cloud;
  if (provider && provider->starts_with("quorvelle-cloud")) cloud = deps.cloud;
  std::optional<std::string> model = lib::settings_snapshot(*deps.settings).dreamina_model_version;
  generation::LocalEngineSources sources{deps.engines, {}};
  return [provider, cloud, model, sources] {
    return generation::resolve_agent_local_engine(provider, cloud, model, sources);
  };
}

generation::GenerationJobInput job_input(const ValidatedRequest& v,
                                         generation::PreparedGeneration prepared,
                                         const std::string& attempt_id) {
  const CreateImageArgs& a = v.args;
  generation::GenerationJobInput in;
  in.job_id = a.job_id;
  in.turn_key = v.turn_key;
  in.media = v.media;
  in.prompt = a.prompt;
  in.applied_prompt = v.applied_prompt;
  in.prompt_raw = a.prompt_raw;
  in.dimension_sources = a.dimension_sources;
  in.request = std::move(prepared.provider_request);
  in.references = std::move(prepared.references);
  in.reference_node_ids = std::move(prepared.reference_node_ids);
  in.session_id = a.session_id;
  in.codex_thread = std::move(prepared.codex_thread);
  in.provider_session = std::move(prepared.provider_session);
  in.conversation_id = a.conversation_id;
  in.anchor_session_id = a.anchor_session_id;
  in.project_id = a.project_id.value_or("");
  in.thread_id = a.thread_id.value_or("");
  in.parent_node_id = a.parent_node_id;
  in.parent_asset_path = a.parent_asset_path;
  in.retry_anchor_node_id = a.retry_anchor_node_id;
  in.creative_relation = a.creative_relation;
  in.ratio = std::move(prepared.ratio);
  in.capsule = v.capsule;
  in.video_options = a.video_options;
  in.internal_agent = a.internal_agent.value_or(false);
  in.diagnostic_id = attempt_id;
  return in;
}

asio::awaitable<Result<std::string>> create_generation_job(const CallContext& call,
                                                           const GenerateCommands& commands,
                                                           const std::string& attempt_id,
                                                           CreateImageArgs args) {
  const GenerationContext& gen = *commands.generation;
  auto validated = co_await call.blocking([&] {
    return generation::validate_generation_request(*gen.db, attempt_id, std::move(args));
  });
  if (!validated) co_return fail(std::move(validated).error());
  const auto& checks = commands.reference_checks;
  auto prepared = co_await generation::prepare_generation(*gen.runtime, gen.db, attempt_id,
                                                          *validated, *checks);
  if (!prepared) co_return fail(std::move(prepared).error());
  generation::GenerationJobDeps deps{gen, commands.running_jobs.get(), commands.dreamina_cli_lock,
                                     engine_factory(commands, validated->args.provider)};
  co_return co_await generation::run_generation_job(
      std::move(deps), job_input(*validated, std::move(*prepared), attempt_id));
}

lib::Task<std::string> codex_create_image(GenerateCommands commands, CallContext call,
                                          CreateImageArgs args) {
  auto gen = commands.generation;
  auto opened =
      co_await call.blocking([&] { return generation::open_generation_attempt(*gen->db, args); });
  const std::string attempt = QV_CO_TRY(std::move(opened));
  const std::string job_id = args.job_id;
  auto outcome = co_await create_generation_job(call, commands, attempt, std::move(args));
  std::optional<std::string> error;
  if (!outcome) error = format_app_error(outcome.error());
  auto closed = co_await call.blocking([&] {
    return core::generation::finish_generation_diagnostic_row(*gen->db, attempt, job_id, error);
  });
  if (!closed) {
    log::logger("")->error("生成诊断收尾写入失败: {}", format_app_error(closed.error()));
  }
  if (!outcome) co_return fail(std::move(outcome).error());
  co_return *outcome;
}

}  // namespace

Result<void> register_codex_generate_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<GenerateCommands> d(dispatcher, deps);
  QV_TRY(d.add("codex_create_image", codex_create_image));
  return {};
}

}  // namespace qv::commands
