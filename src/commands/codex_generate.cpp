// The generation command: one call carries a turn from its checks to the job's end, and answers
// only then (the page learns of the start from the "started" chunk).
#include "commands/codex_generate.h"

#include "commands/register.h"
#include "generation/generation_service.h"
#include "lib/command_rows.h"

namespace qv::commands {

using core::generation::CreateImageArgs;
using lib::CallContext;

namespace {

lib::Task<std::string> codex_create_image(GenerateCommands deps, CallContext, CreateImageArgs a) {
  auto job = co_await deps.service->submit(std::move(a));
  co_return QV_CO_TRY(std::move(job));
}

}  // namespace

Result<void> register_codex_generate_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<GenerateCommands> d(dispatcher, deps);
  QV_TRY(d.add("codex_create_image", codex_create_image));
  return {};
}

}  // namespace qv::commands
