#include "platform/terminal.h"

#include <cstdlib>

#include "platform/process.h"
#include "support/unicode.h"

namespace qv::platform {

std::vector<std::string> terminal_arguments(const std::vector<std::string>& command) {
  // "$@" hands the words to the command exactly as given; sh is $0 of the inline script.
  std::vector<std::string> args{"-e", "sh", "-c", "\"$@\"; exec \"${SHELL:-sh}\"", "sh"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

Result<void> open_in_terminal(const std::vector<std::string>& command) {
  if (command.empty()) return fail(AppError::other("no command to open in a terminal"));
  ProcessOptions options;
  const char* configured = std::getenv(kTerminalEnv);
  options.program =
      configured != nullptr && !text::is_blank(configured) ? configured : kDefaultTerminal;
  options.args = terminal_arguments(command);
  return spawn_detached(options);
}

}  // namespace qv::platform
