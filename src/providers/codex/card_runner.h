// The Codex transport of a Virid OD card: the start (checks, one run per card, the session to
// resume, request.json, the registry entry) and the background run (write probe through the
// CLI's sandbox, the CLI with its event pump, classification, completion.json).
//
// The registry `CardCodexRuns` is owned by setup and handed to the start and the commands that
// look at runs. Its lock is held from the request.json check to the task start, never across a
// wait. A run stops on its cancel signal, and also when its sender is lost (its entry replaced).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/local_agents/virid_od/records.h"
#include "platform/process.h"
#include "support/app_error.h"
#include "support/clock.h"
#include "support/file_env.h"

namespace qv::providers::codex {

struct CardRunTimings {
  std::chrono::milliseconds probe_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds run_limit{std::chrono::seconds(1800)};
};

class CardCancelState;
// The sending side of a run's stop signal; dropping it stops the run as well.
class CardCancelSender {
 public:
  explicit CardCancelSender(std::shared_ptr<CardCancelState> state) : state_(std::move(state)) {}
  ~CardCancelSender();
  CardCancelSender(const CardCancelSender&) = delete;
  CardCancelSender& operator=(const CardCancelSender&) = delete;
  void send();

 private:
  std::shared_ptr<CardCancelState> state_;
};

// The run's finished signal: set once completion.json is written and the entry removed.
class CardDoneSignal {
 public:
  void set();
  // Waits until set, at most `bound`; true when set.
  bool wait_for(std::chrono::milliseconds bound);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct CardCodexRun {
  std::string session_id;
  std::shared_ptr<CardCancelSender> cancel;
  std::shared_ptr<CardDoneSignal> done;
};

class CardCodexRuns {
 public:
  // `card_codex_running`: an entry for the request id.
  bool running(const std::string& request_id);
  // Sends stop to the run of the request id, if any, and waits (at most `bound`) until it has
  // written completion.json. False when it did not end within the bound.
  bool cancel_and_wait(const std::string& request_id, std::chrono::milliseconds bound);
  // Waits (at most `bound`) until the run of the request id, if any, has ended.
  bool wait(const std::string& request_id, std::chrono::milliseconds bound);

 private:
  friend struct CardRunAccess;
  std::mutex mu_;
  std::map<std::string, CardCodexRun> runs_;
};

struct CardRunnerDeps {
  CardCodexRuns* runs = nullptr;
  // Runs the background task (a strand of it is taken per run).
  boost::asio::any_io_executor executor;
  std::function<std::optional<std::filesystem::path>()> find_codex;
  // `cli_command`: the launcher around the CLI with the private Codex environment.
  std::function<platform::ProcessOptions(std::string_view executable)> cli_command;
  files::FileEnv* env = nullptr;
  const Clock* clock = nullptr;
  CardRunTimings timings;
};

// `card_request_exists`: request.json in the card folder can be examined.
bool card_request_exists(const std::filesystem::path& card_folder);

// The launcher command of the CLI with "-a never -c sandbox_mode=… -C <folder>", working in it.
// The Windows sandbox setting has no meaning on Linux and is not passed.
platform::ProcessOptions card_codex_global_args(const CardRunnerDeps& deps,
                                                const std::filesystem::path& executable,
                                                const std::filesystem::path& folder);

// `start_card_codex`: see the file comment. The reply's path is request.json in `card_folder`
// as handed over.
Result<core::local_agents::virid_od::AgentDsDeliveryResult> start_card_codex(
    const CardRunnerDeps& deps, const std::filesystem::path& card_folder,
    const std::string& request_id, core::local_agents::virid_od::AgentDsDelivery record,
    bool isolated);

// The text the CLI reads on standard input: the record's text, the image lines, the closing rule.
std::string card_codex_prompt(const core::local_agents::virid_od::AgentDsDelivery& record);

}  // namespace qv::providers::codex
