// Classifying a folder outside the library: the start, which takes the engine's permit and marks
// the classifier busy, and the job it spawns, which scans the folder into its record and runs the
// ordinary classification on the folder's own database, saving the record as results arrive.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder_classification/folder_record_store.h"
#include "core/labels/label_records.h"
#include "core/local_classification/classification_start.h"
#include "support/async_semaphore.h"

namespace qv::core::folder_classification {

inline constexpr std::string_view kFolderBusyRefusal = "已有分类或下载任务在运行";

// The record target of a folder run: saves with the changed pictures verified and, once the
// file holds the results, announces "folder-classification://changed".
class StoreRecordTarget final : public local_classification::FolderRecordTarget {
 public:
  StoreRecordTarget(FolderRecordStore& store,
                    std::shared_ptr<local_classification::ClassifierEvents> events)
      : store_(store), events_(std::move(events)) {}
  std::optional<std::string> save() override;
  void announce_unsaved() override;

 private:
  FolderRecordStore& store_;
  std::shared_ptr<local_classification::ClassifierEvents> events_;
};

// What the start hands the job; the job owns it. `env.db` is the library's database (the job
// runs on the folder's own); `env.paths` give the library root of the preview cache.
struct FolderJobInput {
  local_classification::RunEnv env;
  local_classification::ClassificationPipelines pipelines;
  AsyncSemaphore::Permit permit;  // given back after the last event
  std::string root;
  std::vector<labels::Label> seed_labels;
  bool recursive = false;
  std::optional<std::string> tag_id;
  bool use_qiv = false;
  bool pending_only = false;
};

// Never fails towards its caller: the scan on the blocking pool, the run on the store's
// database, the store dropped (releasing the folder's lock), then the final status (phase
// "error", "stopped" or "complete"), "local-classification://progress",
// "folder-classification://changed", and the permit back, in that order.
boost::asio::awaitable<void> run_folder_classification_job(FolderJobInput input);

struct FolderStartRequest {
  std::string root;
  bool recursive = false;
  bool pending_only = false;
  std::optional<std::string> tag_id;
  bool use_qiv = false;  // the settings' Qiv switch as read by the starter
};

// Lists the library's labels (a failure is its text), takes the permit without waiting
// (kFolderBusyRefusal), needs the local pack unless `use_qiv` ("请先安装本地分类模型", permit
// given back), clears `stop_requested` and `automatic_run`, publishes a fresh status in phase
// "scanning" with `folder_root` = `root`, spawns the job and returns none. `root` and `tag_id`
// are the job's to check. Blocking (the label listing).
std::optional<std::string> start_folder_classification(
    const local_classification::ClassificationEngine& engine, FolderStartRequest request);

}  // namespace qv::core::folder_classification
