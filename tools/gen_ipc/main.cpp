// qv-gen-ipc: writes ui/src/ipc/types.ts and commands.ts from the command rows and the event
// table. `qv-gen-ipc OUT_DIR` writes both files there; scripts/gen-ipc formats them for the
// pages and compares or replaces the committed ones.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "support/runtime.h"
#include "tools/gen_ipc/ts_writer.h"

namespace {

// The rows only need a dispatcher to hang on and empty deps; nothing here is ever called.
class NoApp : public qv::lib::AppHandle {
 public:
  void emit_event(std::string_view, const nlohmann::json&, std::string_view) override {}
  void request_restart() override {}
};

bool write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv-gen-ipc OUT_DIR\n");
    return 2;
  }
  qv::Runtime runtime(1, 1);
  NoApp app;
  qv::lib::Dispatcher dispatcher(runtime, app);
  if (auto registered = qv::commands::register_all_commands(
          dispatcher, std::make_shared<const qv::commands::CommandDeps>());
      !registered) {
    std::fprintf(stderr, "qv-gen-ipc: %s\n", qv::format_app_error(registered.error()).c_str());
    return 1;
  }
  const auto out = qv::gen_ipc::write_ipc_files(dispatcher, qv::gen_ipc::page_surface());
  runtime.shutdown();
  for (const auto& problem : out.problems)
    std::fprintf(stderr, "qv-gen-ipc: %s\n", problem.c_str());
  if (!out.problems.empty()) return 1;
  const std::filesystem::path dir(argv[1]);
  if (!write_file(dir / "types.ts", out.types_ts) ||
      !write_file(dir / "commands.ts", out.commands_ts)) {
    std::fprintf(stderr, "qv-gen-ipc: cannot write into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
