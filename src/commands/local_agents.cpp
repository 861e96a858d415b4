// The script agent's worker: is it there, and a composer prompt turned into a generation prompt.
#include <nlohmann/json.hpp>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "lib/command_rows.h"
#include "lib/development_build.h"
#include "providers/agent_worker/agent_worker.h"

namespace qv::commands {

using lib::CallContext;
namespace aw = providers::agent_worker;

namespace {

struct LocalAgentCommands {
  static LocalAgentCommands from(const CommandDeps&) { return {}; }
};

struct CompilePromptArgs {
  nlohmann::json input;
  static constexpr auto json_record = json::record({.name = "LocalAgentCompilePromptArgs"},
                                                   json::field("input", &CompilePromptArgs::input));
};

lib::Task<bool> local_agent_health(LocalAgentCommands, CallContext, lib::NoArgs) {
  QV_CO_TRY(lib::local_agent_dev_gate());
  auto dir = QV_CO_TRY(aw::find_agent_worker_dir(aw::worker_settings_from_env()));
  co_return aw::is_existing_file(aw::agent_worker_env_file(dir));
}

lib::Task<nlohmann::json> local_agent_compile_prompt(LocalAgentCommands, CallContext,
                                                     CompilePromptArgs a) {
  QV_CO_TRY(lib::local_agent_dev_gate());
  QV_CO_TRY(aw::check_compile_prompt_input(a.input));
  auto settings = aw::worker_settings_from_env();
  settings.gate = [] { return lib::local_agent_dev_gate(); };
  auto called = co_await aw::run_agent_worker(std::move(settings), std::move(a.input),
                                              std::string(aw::kPromptScript));
  auto reply = QV_CO_TRY(std::move(called));
  QV_CO_TRY(aw::check_compile_prompt_reply(reply));
  co_return reply;
}

}  // namespace

Result<void> register_local_agent_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<LocalAgentCommands> rows(dispatcher, deps);
  QV_TRY(rows.add("local_agent_health", local_agent_health));
  QV_TRY(rows.add("local_agent_compile_prompt", local_agent_compile_prompt));
  return {};
}

}  // namespace qv::commands
