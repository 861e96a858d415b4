// The background task of every classification that the start accepts: it installs the local
// model pack, or prepares a global scope and runs the classification, then writes the final
// status, pauses the automatic classification after a failed automatic run, tells the pages the
// library may have changed and gives the run permit back, in that order. Also the seams that
// later pieces fill: the model pack and the global preparation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/file_workspace/state.h"
#include "core/local_classification/classification_run.h"
#include "support/async_semaphore.h"

namespace qv::core::local_classification {

// The CPU build of the local model server for this platform.
struct RuntimePlan {
  std::string archive;
  std::uint64_t size = 0;  // bytes of the archive
};

// The bytes of the model files the status command adds to a plan's archive size.
inline constexpr std::uint64_t kModelFilesBytes = 737'504'352;

// The local model pack and the vector model as installed under the model folder. Without one
// (`ClassificationPeers::pack` null) there is no plan, nothing is installed, and every start that
// needs the local pack is refused on the platform check.
class ModelPack {
 public:
  virtual ~ModelPack() = default;
  virtual std::optional<RuntimePlan> runtime_cpu_plan() const = 0;
  virtual bool local_pack_installed(const std::filesystem::path& model_dir) const = 0;
  virtual bool vector_model_installed(const std::filesystem::path& model_dir) const = 0;
  // Installs the pack, reporting through the status; an error text, or none when installed (or
  // stopped: the task tells a stop by the flag).
  virtual boost::asio::awaitable<std::optional<std::string>> install(const RunEnv& env) = 0;
  // Installs the vector model into `vector` of the model folder, reporting the downloads
  // through the status; an error text, or none when installed (or stopped). A pack that cannot
  // fetch it says "本地分类暂不可用".
  virtual boost::asio::awaitable<std::optional<std::string>> install_vector(const RunEnv& env);
};

// What the global preparation registered: the assets to classify, and the places and files it
// could not read.
struct GlobalPreparationResult {
  // The walk's lines for unreadable folders first, then "<path>：<error>" per file not taken.
  std::vector<std::string> failures;
  std::uint64_t failed_files = 0;  // the files among `failures`
  std::unordered_set<std::string> asset_ids;
};

// Gathers the assets of a global scope. Blocking: the task runs it on the blocking pool and
// reports its texts through `report` (which publishes `message`).
class GlobalPreparer {
 public:
  virtual ~GlobalPreparer() = default;
  virtual std::expected<GlobalPreparationResult, std::string> prepare(
      const file_workspace::FileWorkspaceConfig& scope,
      const std::function<void(std::string_view)>& report) = 0;
};

// The pieces of the engine that other parts of the program provide; any may be missing.
struct ClassificationPeers {
  std::shared_ptr<ModelPack> pack;
  ClassificationPipelines pipelines;
  std::shared_ptr<GlobalPreparer> global;
};

// What the start hands over; the task owns it.
struct ClassificationTaskInput {
  RunEnv env;
  ClassificationPeers peers;
  AsyncSemaphore::Permit permit;  // given back at the very end
  bool install = false;
  bool use_qiv = false;
  bool pending_only = false;
  bool automatic_run = false;
  std::optional<std::string> tag_id;
  std::optional<file_workspace::FileWorkspaceConfig> global_scope;
  std::optional<std::unordered_set<std::string>> asset_filter;  // ignored with a global scope
};

// Never fails: every error becomes the final `message` with phase "error" ("stopped" after a
// stop request). Ends with the final progress event, then "library://assets-changed", then the
// permit goes back, so a start is refused until both events were sent.
boost::asio::awaitable<void> run_classification_task(ClassificationTaskInput input);

}  // namespace qv::core::local_classification
