#include "commands/register.h"

namespace qv::commands {

Result<void> register_all_commands(lib::Dispatcher& dispatcher) {
  QV_TRY(register_shell_commands(dispatcher));
  QV_TRY(register_settings_commands(dispatcher));
  return {};
}

}  // namespace qv::commands
