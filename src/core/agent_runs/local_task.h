// A run's local image task: when the service waits for a picture made on this machine, the
// picture is made by the Codex or Dreamina CLI, kept in a result cache under
// `agent-local-results` until the service has it, uploaded to the address the service signs and
// reported complete. A failure to make it is reported with an error code; a failure to deliver
// it keeps the cache, so the next call uploads the same picture without making it again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_runs/agent_run_function.h"
#include "core/agent_runs/run_record.h"
#include "core/provider_traits.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/async_semaphore.h"
#include "support/keyed_locks.h"

namespace qv::core::agent_runs {

inline constexpr std::uint64_t kMaxLocalResultBytes = 20ull << 20;

// "image/jpeg", "image/png" or "image/webp" by the leading bytes; none for anything else.
std::optional<std::string> sniff_image_mime(std::string_view bytes);

// <root>/agent-local-results/<call id, encoded as a file name>.<png|jpg|webp>; none for another
// type. The encoding keeps every call id inside the folder ("../x" is just a name).
std::optional<std::filesystem::path> local_result_cache_path(const std::filesystem::path& root,
                                                             std::string_view call_id,
                                                             std::string_view mime);

// Deletes the call id's three cache files; errors are ignored.
void remove_local_result_cache(const std::filesystem::path& root, std::string_view call_id);

// The prompt handed to the engine `provider` names: an engine that wants it gets its
// image-generation preamble (and the ratio), any other the prompt as it stands.
std::string local_edit_prompt(const ProviderTable& providers, std::string_view provider,
                              std::string_view prompt, const std::optional<std::string>& ratio);

// The local task name of Codex when `provider` is its id, else Dreamina's, then "_local_" and
// "timeout" for a plain error mentioning "超时", else "failed".
std::string local_engine_failure_text(const ProviderTable& providers, std::string_view provider,
                                      const AppError& error);

// What the engine made: its files and its own download folder, if any.
struct LocalEngineOutput {
  std::vector<std::filesystem::path> files;
  std::optional<std::filesystem::path> temp_dir;
};
// Runs one generation with the engine of `provider` (the id of Codex or of Dreamina), one
// picture asked, no session. Choosing the engine may fail too; that failure is the task's.
using LocalEngineRun = std::function<boost::asio::awaitable<Result<LocalEngineOutput>>(
    std::string provider, std::string prompt, std::vector<std::string> references,
    std::optional<std::string> ratio)>;

struct LocalTaskPeers {
  AgentRunFunction& cloud;
  LocalEngineRun engine;
  std::filesystem::path library_root;
  // The one Dreamina CLI permit, shared with the generation jobs.
  std::shared_ptr<AsyncSemaphore> dreamina_lock;
  // One call per run and call id at a time; none leaves calls unserialised.
  KeyedAsyncLocks* task_locks = nullptr;
  // Which ids name an engine that runs local tasks; never null.
  std::shared_ptr<const ProviderTable> providers;
  std::chrono::seconds codex_limit{1200};
  std::chrono::seconds dreamina_limit{600};
};

// The run as last refreshed; see the header comment for what happens between.
boost::asio::awaitable<Result<CloudAgentRunRecord>> execute_agent_local_task(db::Database& db,
                                                                             LocalTaskPeers peers,
                                                                             std::string run_id);

}  // namespace qv::core::agent_runs
