// What the generation job code needs of the running program: the shared library handles, the
// runtime, the waits it makes, and the few services of higher layers (events to the pages, the
// naming of new pictures, the cloud's receipt of a result). Setup wires the real ones; tests
// wire recording fakes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "core/provider_traits.h"
#include "db/database.h"
#include "support/runtime.h"

namespace qv::core::generation {

class GenerationHost {
 public:
  virtual ~GenerationHost() = default;

  // Sends an event to every window. Never fails its caller.
  virtual void emit_event(std::string_view name, const nlohmann::json& payload) = 0;
  // The same for a payload whose members keep their order (a record written from its type).
  virtual void emit_ordered_event(std::string_view name, const nlohmann::ordered_json& payload) {
    emit_event(name, nlohmann::json(payload));
  }

  // Starts naming a newly generated picture from its generation prompt and returns at once.
  virtual void name_generated_asset(const std::string& asset_id) = 0;

  // Tells the cloud that the result of its job `cloud_job_id` arrived. Nothing is sent without a
  // cloud configuration; the outcome is never looked at.
  virtual boost::asio::awaitable<void> acknowledge_cloud_artifact(std::string cloud_job_id) = 0;
};

// Every wait the job code makes, in one place so that tests can shrink them all.
struct GenerationTimings {
  // Before the orphan scan asks the Dreamina CLI for its tasks.
  std::chrono::milliseconds orphan_scan_delay{15000};
  // The longest the CLI's task listing may run.
  std::chrono::milliseconds list_task_timeout{180000};
  // Between two result queries of a Dreamina image job, and how many are made.
  std::chrono::milliseconds image_query_interval{10000};
  unsigned image_query_attempts = 30;
};

struct GenerationContext {
  db::SharedDatabase db;
  std::shared_ptr<assets::LibraryPaths> paths;
  // The data folder new files of a project go to; null keeps them in the month's inbox.
  std::shared_ptr<file_workspace::FileWorkspaceState> data_folder;
  std::shared_ptr<GenerationHost> host;
  // What each engine's id means; never null once setup made the context.
  std::shared_ptr<const ProviderTable> providers;
  // Blocking work and spawned tasks run here; it outlives every task.
  Runtime* runtime = nullptr;
  GenerationTimings timings;
};

// Runs `f` on the blocking pool of the job code's runtime; the awaiting task resumes on its own
// executor.
template <class F>
auto on_blocking_pool(const GenerationContext& ctx, F f) {
  return run_blocking(*ctx.runtime, std::move(f));
}

}  // namespace qv::core::generation
