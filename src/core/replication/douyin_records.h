// Douyin acquisition records (kind "douyin"): one attempt each to fetch a reference video from a
// share text, and the one acquisition slot of the process, which lets at most one acquisition
// run. The acquisition itself (its window and download) is started through a launcher that
// setup wires.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/replication/douyin_links.h"
#include "core/replication/store.h"

namespace qv::core::replication {

// A running acquisition as the slot sees it.
class AcquisitionTask {
 public:
  virtual ~AcquisitionTask() = default;
  virtual bool finished() const = 0;
  // Ends the task and closes its window when open.
  virtual void abort() = 0;
};

struct AcquisitionStart {
  RecordStore store;
  std::string id;
  nlohmann::json record;  // as given, before the start's update
  bool login = false;
};

// Starts the acquisition task of a record; setup wires the acquisition window's. A program
// without windows has none, and a start is refused as a window that cannot be built.
using AcquisitionLauncher =
    std::function<Result<std::shared_ptr<AcquisitionTask>>(AcquisitionStart start)>;

inline constexpr char kNoAcquisitionWindow[] = "无法打开抖音获取窗口，请关闭旧窗口后重试";

class AcquisitionSlot {
 public:
  std::mutex& mutex() { return mutex_; }
  // Under mutex(): the record id and task last started.
  std::string id;
  std::shared_ptr<AcquisitionTask> task;

 private:
  std::mutex mutex_;
};

struct DouyinContext {
  RecordStore store;
  std::shared_ptr<AcquisitionSlot> slot;
  AcquisitionLauncher launcher;
  const DouyinHosts* hosts = &builtin_douyin_hosts();
};

Result<nlohmann::json> start_douyin_acquisition(const DouyinContext& ctx, nlohmann::json record,
                                                bool login);

// Every action whose name begins with "douyin-".
Result<nlohmann::json> dispatch_douyin_action(const DouyinContext& ctx, std::string_view action,
                                              std::string_view project_id,
                                              const nlohmann::json& data);

}  // namespace qv::core::replication
