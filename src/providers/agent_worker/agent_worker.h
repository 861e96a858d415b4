// The script agent's worker: a Node.js program outside the application, run once per call with
// one JSON value on standard input and one expected on standard output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv::providers::agent_worker {

inline constexpr std::string_view kRunScript = "src/local/cli.ts";
inline constexpr std::string_view kPromptScript = "src/local/prompt-agent-cli.ts";

struct WorkerSettings {
  // QUORVELLE_AGENT_WORKER_DIR, when set.
  std::optional<std::filesystem::path> worker_dir_var;
  // The program's build-time source folder.
  std::filesystem::path source_dir;
  // Allowed from the closing of standard input to the end of the process and its output.
  std::chrono::milliseconds limit = std::chrono::seconds(90);
  std::size_t max_reply_bytes = 262144;
  // The development-build gate, checked again before a process starts; the caller's.
  std::function<Result<void>()> gate;
};

// The settings of this process: the variable as set now and the folder recorded at build time;
// no gate.
WorkerSettings worker_settings_from_env();

Result<std::filesystem::path> find_agent_worker_dir(const WorkerSettings& s);
std::filesystem::path agent_worker_env_file(const std::filesystem::path& worker_dir);
// Exists and is not a folder, links followed.
bool is_existing_file(const std::filesystem::path& p);

// One worker call: the gate, the folder, the environment file, the entry, then node with the
// input; the parsed reply. The process is killed on every road but its own end.
boost::asio::awaitable<Result<nlohmann::json>> run_agent_worker(WorkerSettings s,
                                                                nlohmann::json input,
                                                                std::string entry);

// The prompt command's checks of its input and of the worker's reply.
Result<void> check_compile_prompt_input(const nlohmann::json& input);
Result<void> check_compile_prompt_reply(const nlohmann::json& reply);

}  // namespace qv::providers::agent_worker
