// The answering side of the tool bridge's rpc folder: each "<id>.req.json" the bridge writes is
// run once, through the program's own generation and understanding, and answered with
// "<id>.resp.json" written whole under another name and renamed into place (the bridge consumes
// the file at its first reading). The request is removed once answered, so a restart never runs
// it twice; a request older than its tool's wait is removed unanswered, since no bridge waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::local_agents::agent_z {

struct AgentZRequest {
  std::string id;
  std::string tool;
  nlohmann::json args;  // an object
};

// How long the bridge waits for each tool's answer; nothing for a tool it never asks.
std::optional<std::chrono::milliseconds> agent_z_tool_wait(std::string_view tool);

// The time a call id ("<ms since the epoch>-<hex>") was made at; nothing for another form.
std::optional<std::chrono::system_clock::time_point> agent_z_call_time(std::string_view id);

// The requests of the folder in name order that are complete and not yet answered. A request
// past its tool's wait, or of a form no bridge writes, is removed; one that does not read yet is
// left for the next look (the bridge may still be writing it).
std::vector<AgentZRequest> take_agent_z_requests(const std::filesystem::path& rpc,
                                                 std::chrono::system_clock::time_point now);

// Writes {"ok":true,"result":…} or {"ok":false,"error":…} as "<id>.resp.json" through a
// temporary name, then removes the request.
Result<void> write_agent_z_response(files::FileEnv& env, const std::filesystem::path& rpc,
                                    const std::string& id, const Result<nlohmann::json>& outcome);

// What runs the two tools; the program wires its generation and understanding.
class AgentZTools {
 public:
  virtual ~AgentZTools() = default;
  // The tool's result (a string is shown to the agent as it is), or the failure it reads.
  virtual boost::asio::awaitable<Result<nlohmann::json>> dreamina_generate(nlohmann::json args) = 0;
  virtual boost::asio::awaitable<Result<nlohmann::json>> understand_asset(nlohmann::json args) = 0;
};

// The ids being answered, so that a look at the folder during a long tool run does not start it
// a second time. Safe from any thread.
class AgentZCallsInFlight {
 public:
  bool begin(const std::string& id);
  void end(const std::string& id);

 private:
  std::mutex mu_;
  std::set<std::string> ids_;
};

// Runs the request's tool and answers it; every failure, a throw included, becomes the answer's
// "error". Never fails: a response that cannot be written is logged.
boost::asio::awaitable<void> answer_agent_z_request(AgentZTools& tools, files::FileEnv& env,
                                                    std::filesystem::path rpc,
                                                    AgentZRequest request);

}  // namespace qv::core::local_agents::agent_z
