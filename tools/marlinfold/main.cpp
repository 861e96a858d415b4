// The canvas back-fill console tool: everything but the process ends lives in the core.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "core/marlinfold/tool.h"

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The two streams carry exactly the result or the one message; the shared routines' log
  // lines would break both.
  spdlog::set_level(spdlog::level::off);
  const std::vector<std::string> args(argv, argv + argc);
  const auto output = qv::core::marlinfold::run_backfill_tool(args);
  write_all(STDOUT_FILENO, output.out);
  write_all(STDERR_FILENO, output.err);
  return output.exit_code;
}
