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
//
// A serving fake also runs one video job (prompt id "p1": upload, submit, queue, history, view,
// cancel, progress socket), steered by lines on standard input, each answered "ok":
//   drop-model FILE        the catalogue no longer offers that model file
//   catalogue              the full catalogue again
//   progress NODE VALUE MAX  the job runs; the socket tells that node's progress
//   finish FILE            the job is done, its video FILE served as ComfyUI's output
//   count                  prints "prompts N": how many prompts were posted so far
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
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

using nlohmann::json;

constexpr const char* kPromptId = "p1";

qv::test::ComfyAnswer answer(std::string body, std::function<void()> then = {}) {
  qv::test::ComfyAnswer a;
  a.body = std::move(body);
  a.then = std::move(then);
  return a;
}

qv::test::ComfyAnswer video_answer(std::string bytes) {
  auto a = answer(std::move(bytes));
  a.content_type = "video/mp4";
  return a;
}

json queue_of(const char* list) {
  json q = {{"queue_running", json::array()}, {"queue_pending", json::array()}};
  if (list) q[list].push_back(json::array({1, kPromptId, json::object(), json::object()}));
  return q;
}

std::string read_all(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Prompts posted so far; answered from the server's thread, read by the steering one.
std::atomic<int> posted_prompts{0};

// The routes of the one job, before it is submitted.
void serve_job(qv::test::FakeComfyServer& server) {
  server.set("POST", "/upload/image",
             answer(R"({"name":"quorvelle-first.png","subfolder":"quorvelle"})"));
  server.set("GET", "/queue", answer(queue_of(nullptr).dump()));
  server.set("GET", "/history/p1", answer("{}"));
  server.set("GET", "/history?max_items=500", answer("{}"));
  server.set("POST", "/prompt", answer(R"({"prompt_id":"p1","number":1})", [&server] {
               ++posted_prompts;
               server.set("GET", "/queue", answer(queue_of("queue_pending").dump()));
             }));
  server.set("POST", "/api/jobs/p1/cancel", answer(R"({"cancelled":true})", [&server] {
               server.set("GET", "/queue", answer(queue_of(nullptr).dump()));
             }));
}

void finish_job(qv::test::FakeComfyServer& server, const std::string& file) {
  server.set("GET", "/view?filename=Quorvelle_00001_.mp4&subfolder=video%2FQuorvelle&type=output",
             video_answer(read_all(file)));
  const auto message = [](const char* kind, int at) {
    return json::array({kind, {{"prompt_id", kPromptId}, {"timestamp", at}}});
  };
  const json entry = {{"status",
                       {{"status_str", "success"},
                        {"completed", true},
                        {"messages", json::array({message("execution_start", 100),
                                                  message("execution_success", 350)})}}},
                      {"outputs",
                       {{"27",
                         {{"images", json::array({{{"filename", "Quorvelle_00001_.mp4"},
                                                   {"subfolder", "video/Quorvelle"},
                                                   {"type", "output"}}})}}}}}};
  server.set("GET", "/history/p1", answer(json{{kPromptId, entry}}.dump()));
  server.set("GET", "/queue", answer(queue_of(nullptr).dump()));
}

// Follows the test's lines until standard input closes.
void steer(qv::test::FakeComfyServer& server, json& catalogue) {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "drop-model") {
      std::string file;
      words >> file;
      for (auto& [cls, node] : catalogue.items()) {
        for (auto& [input, choices] : node["input"]["required"].items()) {
          if (!choices.is_array() || choices.empty() || !choices[0].is_array()) continue;
          auto& names = choices[0];
          names.erase(std::remove(names.begin(), names.end(), json(file)), names.end());
        }
      }
      server.set("GET", "/object_info", answer(catalogue.dump()));
    } else if (command == "catalogue") {
      catalogue = qv::test::h3_catalogue();
      server.set("GET", "/object_info", answer(catalogue.dump()));
    } else if (command == "progress") {
      std::string node;
      int value = 0, max = 0;
      words >> node >> value >> max;
      server.set("GET", "/queue", answer(queue_of("queue_running").dump()));
      server.socket_send_text(
          json{{"type", "progress"},
               {"data", {{"node", node}, {"prompt_id", kPromptId}, {"value", value}, {"max", max}}}}
              .dump());
    } else if (command == "finish") {
      std::string file;
      words >> file;
      finish_job(server, file);
    } else if (command == "count") {
      std::cout << "prompts " << posted_prompts.load() << std::endl;
    }
    std::cout << "ok" << std::endl;
  }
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
             answer(R"({"system":{"os":"posix","comfyui_version":"fake"},"devices":[]})"));
  server.set("GET", "/object_info", answer(catalogue.dump()));
  server.set("POST", "/__exit", answer("{}", [] { std::_Exit(0); }));
  serve_job(server);
  std::cout << "To see the GUI go to: " << server.endpoint() << std::endl;
  steer(server, catalogue);
  sleep_forever();
}
