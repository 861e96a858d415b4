// A stand-in for a ComfyUI process, started in place of its Python: it takes ComfyUI's command
// line, logs it, and behaves as the scenario says. The scenario is the first line of
// $QV_FAKE_COMFY_SCENARIO, else of the file "fake-comfy-scenario" in the working folder, else
// "ready":
//   ready         serve the fake ComfyUI (system stats and the full node catalogue) on --port
//   never-ready   serve it with a catalogue that lacks a workflow node, so no check passes
//   silent        never listen
//   exit TEXT     print a few lines ending in TEXT and a blank line, then exit with 3
// A trailing " +child" also starts a helper process in the same group that only sleeps, and
// logs "child: <pid>". "POST /__exit" ends a serving fake.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/comfy_server/comfy_server.h"

namespace {

std::string scenario() {
  if (const char* env = std::getenv("QV_FAKE_COMFY_SCENARIO")) return env;
  std::ifstream in("fake-comfy-scenario");
  std::string line;
  if (std::getline(in, line)) return line;
  return "ready";
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::cout << "argv: " << nlohmann::json(args).dump() << std::endl;
  std::cerr << "fake ComfyUI starting" << std::endl;

  std::string mode = scenario();
  if (const auto plus = mode.find(" +child"); plus != std::string::npos) {
    mode.erase(plus);
    const pid_t helper = ::fork();
    if (helper == 0) sleep_forever();
    std::cout << "child: " << helper << std::endl;
  }
  if (mode.starts_with("exit")) {
    std::cout << "Traceback (most recent call last):" << std::endl;
    std::cerr << (mode.size() > 5 ? mode.substr(5) : std::string()) << "\n  \n" << std::flush;
    return 3;
  }
  if (mode == "silent") sleep_forever();

  unsigned short port = 8188;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--port") port = static_cast<unsigned short>(std::stoi(args[i + 1]));
  }
  qv::test::FakeComfyServer server(port);
  auto catalogue = qv::test::h3_catalogue();
  if (mode == "never-ready") catalogue.erase("MiniMaxH3ImageToVideo");
  server.set("GET", "/system_stats",
             {.body = R"({"system":{"os":"posix","comfyui_version":"fake"},"devices":[]})"});
  server.set("GET", "/object_info", {.body = catalogue.dump()});
  server.set("POST", "/__exit", {.then = [] { std::_Exit(0); }});
  std::cout << "To see the GUI go to: " << server.endpoint() << std::endl;
  sleep_forever();
}
