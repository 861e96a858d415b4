// The helper-process modes of the desktop program: the program starts copies of itself for
// work that must not run inside the application (video probing, first-frame thumbnails) and
// hands one ready-made command to agent CLIs (the generation wait).
//
// Modes report by exit code: 0 success, 1 failure, 2 wrong use. Answers go to standard output
// as one line, messages to standard error as one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_stop.h"
#include "support/app_error.h"

namespace qv::app {

// Runs the worker mode named by argv[1], if any, and returns its exit code; nullopt when the
// arguments name no worker mode and the application should start.
std::optional<int> run_worker_mode(const std::vector<std::string>& argv);

int probe_worker_main(const std::string& video_path);
int thumbnail_worker_main(const std::string& video_path, const std::string& output_path,
                          std::string_view max_side);
// The login reset mode: leaves the reset marker in the application data folder and carries the
// reset out at once; the marker outlives a failure, so the next start finishes the reset.
Result<void> reset_install_auth(const platform::StopWaits& waits = {});
int reset_install_auth_main();
int agent_wait_main(const std::string& request_folder, const std::string& generation_id);

// The thumbnail worker's maximum side: an optional "+", decimal digits only, 1 to 1024.
std::optional<uint32_t> parse_max_side(std::string_view text);

// One bridge file read: missing, a JSON value, or a failure text.
struct BridgeRead {
  enum class Kind { Missing, Value, Failure } kind = Kind::Missing;
  nlohmann::json value;
  std::string failure;
};
BridgeRead read_bridge_file(const std::filesystem::path& path);

// True when the response's copy ("generation") of the request's "id", "prompt", "images" or
// "ratio" differs from the request's, under strict JSON equality (1 and 1.0 differ).
bool response_generation_differs(const nlohmann::json& request, const nlohmann::json& response);

// The generation wait with its timing made explicit. The program uses 1800 s and 250 ms.
struct AgentWaitOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(1800)};
  std::chrono::milliseconds interval{250};
};
// What the wait ends with: the line to print on stdout (success) or on stderr (failure).
struct AgentWaitOutcome {
  bool ok = false;
  std::string line;
};
AgentWaitOutcome agent_wait(const std::filesystem::path& request_folder,
                            const std::string& generation_id, const AgentWaitOptions& options);

}  // namespace qv::app
