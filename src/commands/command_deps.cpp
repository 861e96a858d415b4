/*
 * Builds the generation service out of the shared dependencies and checks that the handles the
 * commands rely on are set. The check turns groups of handles into pairs of a name and a null
 * test, gathers the names that fail into one string and reports them in a single error. The
 * generation service is itself one of the checked handles, and building it only returns it, so the
 * caller has to store it in the deps before running the check.
 */
#include "commands/command_deps.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qv::commands {

std::shared_ptr<generation::GenerationService> make_generation_service(const CommandDeps& deps) {
  // Stays an empty function when there are no settings, so the service has to test it before
  // calling it.
  std::function<std::optional<std::string>()> model_version;
  if (auto settings = deps.settings) {
    // The lambda holds its own shared handle, which keeps the settings alive as long as the
    // service needs them. It takes a new snapshot on each call, so a changed model version is seen
    // without rebuilding the service.
    model_version = [settings] { return lib::settings_snapshot(*settings).dreamina_model_version; };
  }
  // The handles are copied out of the const deps, so the service shares the objects. Pointing a
  // field of the deps at another object later does not reach a service already made.
  return std::make_shared<generation::GenerationService>(
      generation::GenerationServiceDeps{.db = deps.db,
                                        .context = deps.generation,
                                        .recovery_peers = deps.recovery_peers,
                                        .engines = deps.engines,
                                        .reference_checks = deps.reference_checks,
                                        .cloud = deps.cloud,
                                        .dreamina_model_version = std::move(model_version),
                                        .running_jobs = deps.running_jobs,
                                        .cli_lock = deps.dreamina_cli_lock});
}

namespace {

using Presence = std::pair<std::string_view, bool>;

// The library and the state around it.
std::array<Presence, 9> library_presence(const CommandDeps& deps) {
  // The size in the return type must match the number of pairs. One pair too many does not
  // compile, but a size too large leaves a last pair with an empty name and false. A new field of
  // CommandDeps is checked only once it has a pair in one of these lists.
  return {{{"db", deps.db != nullptr},
           {"paths", deps.paths != nullptr},
           {"workspace", deps.workspace != nullptr},
           {"settings", deps.settings != nullptr},
           {"active_project", deps.active_project != nullptr},
           {"extension_status", deps.extension_status != nullptr},
           {"naming", deps.naming != nullptr},
           {"classifier", deps.classifier != nullptr},
           {"providers", deps.providers != nullptr}}};
}

// Generation, with the locks the agent runs share with it.
std::array<Presence, 9> generation_presence(const CommandDeps& deps) {
  return {{{"generation", deps.generation != nullptr},
           {"recovery_peers", deps.recovery_peers != nullptr},
           {"engines", deps.engines != nullptr},
           {"reference_checks", deps.reference_checks != nullptr},
           {"running_jobs", deps.running_jobs != nullptr},
           {"dreamina_cli_lock", deps.dreamina_cli_lock != nullptr},
           {"agent_ingest_locks", deps.agent_ingest_locks != nullptr},
           {"agent_task_locks", deps.agent_task_locks != nullptr},
           {"generation_service", deps.generation_service != nullptr}}};
}

// The cloud account and the program's one of each outside tool.
std::array<Presence, 11> tool_presence(const CommandDeps& deps) {
  return {{{"auth", deps.auth != nullptr},
           {"cloud", deps.cloud != nullptr},
           {"codex_setup", deps.codex_setup != nullptr},
           {"dreamina_health", deps.dreamina_health != nullptr},
           {"dreamina_setup", deps.dreamina_setup != nullptr},
           {"describe_jobs", deps.describe_jobs != nullptr},
           {"comfy_setup", deps.comfy_setup != nullptr},
           {"comfy_progress", deps.comfy_progress != nullptr},
           {"card_codex_runs", deps.card_codex_runs != nullptr},
           {"comfy_video_lock", deps.comfy_video_lock != nullptr},
           {"replication", deps.replication != nullptr}}};
}

void name_missing(std::span<const Presence> present, std::string& missing) {
  for (const auto& [name, set] : present) {
    if (set) continue;
    // The comma depends on what is already in the string, not on the position in this list, so the
    // separators stay right across several calls that append to the same string.
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
}

}  // namespace

// With db and auth null, the string grows from "db" to "db, auth", and the error reads "command
// dependencies missing: db, auth". Names come out in the order of the three lists.
Result<void> check_command_deps(const CommandDeps& deps) {
  std::string missing;
  name_missing(library_presence(deps), missing);
  name_missing(generation_presence(deps), missing);
  name_missing(tool_presence(deps), missing);
  if (missing.empty()) return {};
  return fail(AppError::other("command dependencies missing: " + missing));
}

}  // namespace qv::commands
