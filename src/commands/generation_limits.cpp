// The generation engines' limits, for the page to offer and check what the engines accept before
// it asks. Pure: it runs on the dispatcher's thread.
#include "commands/register.h"
#include "generation/engine_limits.h"
#include "lib/command_rows.h"

namespace qv::commands {

namespace {

Result<generation::GenerationEngineLimits> generation_engine_limits(lib::CallContext&,
                                                                    lib::NoArgs) {
  return generation::generation_engine_limits();
}

}  // namespace

Result<void> register_generation_limit_commands(lib::Dispatcher& dispatcher, const DepsRef&) {
  return dispatcher.add<lib::NoArgs, generation::GenerationEngineLimits>("generation_engine_limits",
                                                                         generation_engine_limits);
}

}  // namespace qv::commands
