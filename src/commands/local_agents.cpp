// The script agent: is its worker there, a composer prompt turned into a generation prompt, and
// smart refinement runs started, resumed and read.
#include "commands/local_agents.h"

#include <nlohmann/json.hpp>

#include "commands/register.h"
#include "core/local_agents/script_agent/runs.h"
#include "core/visual_profile/capsule.h"
#include "lib/command_rows.h"
#include "lib/development_build.h"
#include "providers/agent_worker/agent_worker.h"
#include "support/ids.h"

namespace qv::commands {

using lib::CallContext;
namespace aw = providers::agent_worker;
namespace sa = core::local_agents::script_agent;

namespace {

// Drives the script agent's worker and stores its runs. Every command passes the development gate
// first, so a closed gate fails it before any other work. Starting and resuming follow one path:
// build the worker's input, run it through run_step, turn the reply into a run and save that run.
// A resume begins from a stored run, while a start prepares a new one. Compiling a prompt uses
// another script and stores nothing, and the remaining commands only look things up.
struct CompilePromptArgs {
  nlohmann::json input;
  static constexpr auto json_record = json::record({.name = "LocalAgentCompilePromptArgs"},
                                                   json::field("input", &CompilePromptArgs::input));
};

struct StartArgs {
  std::string asset_id;
  std::string goal;
  std::optional<std::string> project_id;  // accepted, not used
  std::optional<std::string> visual_profile_id;
  static constexpr auto json_record =
      json::record({.name = "LocalAgentStartArgs"}, json::field("assetId", &StartArgs::asset_id),
                   json::field("goal", &StartArgs::goal),
                   json::field("projectId", &StartArgs::project_id, json::kDefault),
                   json::field("visualProfileId", &StartArgs::visual_profile_id, json::kDefault));
};

// The approval has three states: absent, granted and refused. A tool result that is left out stays
// a null JSON value, so both members can be passed on without a check for presence.
struct ResumeArgs {
  std::string run_id;
  std::optional<bool> approval;
  nlohmann::json tool_result;
  static constexpr auto json_record =
      json::record({.name = "LocalAgentResumeArgs"}, json::field("runId", &ResumeArgs::run_id),
                   json::field("approval", &ResumeArgs::approval, json::kDefault),
                   json::field("toolResult", &ResumeArgs::tool_result, json::kDefault));
};

struct AssetIdArgs {
  std::string asset_id;
  static constexpr auto json_record = json::record({.name = "LocalAgentLatestArgs"},
                                                   json::field("assetId", &AssetIdArgs::asset_id));
};

struct StorePathArgs {
  std::string store_path;
  static constexpr auto json_record = json::record(
      {.name = "LocalAgentFindAssetIdArgs"}, json::field("storePath", &StorePathArgs::store_path));
};

// One step of the run script, with the gate checked again before the process starts.
boost::asio::awaitable<Result<nlohmann::json>> run_step(nlohmann::json input) {
  // Settings are read afresh for each step and then moved into the call, so no step can alter
  // those of another.
  auto settings = aw::worker_settings_from_env();
  settings.gate = [] { return lib::local_agent_dev_gate(); };
  co_return co_await aw::run_agent_worker(std::move(settings), std::move(input),
                                          std::string(aw::kRunScript));
}

// Tells two cases apart: a worker folder that cannot be found is a failure, while a folder without
// its environment file gives false. The worker itself is not started, so true does not prove that
// it runs.
lib::Task<bool> local_agent_health(LocalAgentCommands, CallContext, lib::NoArgs) {
  QV_CO_TRY(lib::local_agent_dev_gate());
  auto dir = QV_CO_TRY(aw::find_agent_worker_dir(aw::worker_settings_from_env()));
  co_return aw::is_existing_file(aw::agent_worker_env_file(dir));
}

lib::Task<nlohmann::json> local_agent_compile_prompt(LocalAgentCommands, CallContext,
                                                     CompilePromptArgs a) {
  QV_CO_TRY(lib::local_agent_dev_gate());
  // Checked before the worker is launched, so bad input costs no process start.
  QV_CO_TRY(aw::check_compile_prompt_input(a.input));
  auto settings = aw::worker_settings_from_env();
  // The gate travels with the settings so that it can be asked again at launch, in addition to the
  // check at the top.
  settings.gate = [] { return lib::local_agent_dev_gate(); };
  auto called = co_await aw::run_agent_worker(std::move(settings), std::move(a.input),
                                              std::string(aw::kPromptScript));
  auto reply = QV_CO_TRY(std::move(called));
  // The worker is a separate program, so its reply is checked before a caller sees it. A reply of
  // the wrong form becomes an error.
  QV_CO_TRY(aw::check_compile_prompt_reply(reply));
  co_return reply;
}

lib::Task<sa::LocalAgentRun> local_agent_start(LocalAgentCommands c, CallContext, StartArgs a) {
  QV_CO_TRY(lib::local_agent_dev_gate());
  auto db = c.db;
  sa::StartDeps deps;
  // Captures the database handle by value, so the callback holds its own copy and does not depend
  // on this function's local.
  deps.load_capsule = [db](const std::string& id) {
    return core::visual_profile::load_confirmed_visual_profile_capsule(*db, id);
  };
  // Ids take their time from the database's clock, the same one that stamps the run below, so
  // replacing that clock affects both.
  deps.new_ulid = [db] { return ids::new_ulid(db->clock()); };
  auto prepared = QV_CO_TRY(sa::prepare_local_agent_start(
      *db, deps,
      {.asset_id = a.asset_id, .goal = a.goal, .visual_profile_id = a.visual_profile_id}));
  // Only the worker input is moved out of prepared. Its run id and creation time are still needed
  // below.
  auto called = co_await run_step(std::move(prepared.worker_input));
  auto reply = QV_CO_TRY(std::move(called));
  // Takes two times: the creation time fixed during preparation, and the clock read now that the
  // worker has answered. If the clock reads 1030 at this point, 1030 is passed beside the earlier
  // creation time.
  auto run = QV_CO_TRY(sa::build_local_agent_run(prepared.run_id, a.asset_id, std::move(reply),
                                                 prepared.created_at, db->clock().unix_seconds()));
  // Comes last, so this save is not reached when the worker fails or its reply cannot be turned
  // into a run.
  QV_CO_TRY(sa::save_local_agent_run(*db, run));
  co_return run;
}

lib::Task<sa::LocalAgentRun> local_agent_resume(LocalAgentCommands c, CallContext, ResumeArgs a) {
  QV_CO_TRY(lib::local_agent_dev_gate());
  // Besides the run this holds the checkpoint text as it was before the worker started. The save
  // at the end needs exactly that value; reading it again later would defeat the comparison.
  auto stored = QV_CO_TRY(sa::read_local_agent_run(*c.db, a.run_id));
  auto input = QV_CO_TRY(sa::resume_worker_input(stored, a.approval, a.tool_result));
  auto called = co_await run_step(std::move(input));
  auto reply = QV_CO_TRY(std::move(called));
  // Id, target asset and creation time come from the stored run and not from the request or the
  // reply, so a resumed run keeps its identity and only the last time is new.
  auto run = QV_CO_TRY(sa::build_local_agent_run(stored.run.id, stored.run.target_asset_id,
                                                 std::move(reply), stored.run.created_at,
                                                 c.db->clock().unix_seconds()));
  // Stored only over the checkpoint this step started from: an overlapping resume that stored
  // first is not silently undone.
  QV_CO_TRY(sa::save_local_agent_run(*c.db, run, stored.checkpoint_text));
  co_return run;
}

lib::Task<std::optional<sa::LocalAgentRun>> local_agent_latest(LocalAgentCommands c, CallContext,
                                                               AssetIdArgs a) {
  QV_CO_TRY(lib::local_agent_dev_gate());
  // An empty optional is an ordinary reply, kept apart from a failed read, which leaves through
  // the macro.
  co_return QV_CO_TRY(sa::latest_local_agent_run(*c.db, a.asset_id));
}

lib::Task<std::optional<std::string>> local_agent_find_asset_id(LocalAgentCommands c, CallContext,
                                                                StorePathArgs a) {
  QV_CO_TRY(lib::local_agent_dev_gate());
  co_return QV_CO_TRY(sa::find_asset_id_by_store_path(*c.db, a.store_path));
}

}  // namespace

// Registration does not ask the gate. The commands are present either way, and a closed gate shows
// up as an error when one is called.
Result<void> register_local_agent_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<LocalAgentCommands> rows(dispatcher, deps);
  QV_TRY(rows.add("local_agent_health", local_agent_health));
  QV_TRY(rows.add("local_agent_compile_prompt", local_agent_compile_prompt));
  QV_TRY(rows.add("local_agent_start", local_agent_start));
  QV_TRY(rows.add("local_agent_resume", local_agent_resume));
  QV_TRY(rows.add("local_agent_latest", local_agent_latest));
  QV_TRY(rows.add("local_agent_find_asset_id", local_agent_find_asset_id));
  return {};
}

}  // namespace qv::commands
