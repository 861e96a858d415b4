// Starting and stopping a classification of library assets. Every starter (the start, project
// and global commands, `reclassify_all`, the automatic loop) goes through
// `start_local_classification`; folder classification has its own start.
#pragma once

#include <optional>
#include <string>

#include "core/file_workspace/state.h"
#include "core/local_classification/classification_task.h"
#include "support/runtime.h"

namespace qv::core::local_classification {

inline constexpr std::string_view kPlatformRefusal =
    "本地模型包支持 Windows x64、macOS 13.3+（Intel / Apple Silicon）";
inline constexpr std::string_view kBusyRefusal = "已有本地分类或下载任务在运行";
inline constexpr std::string_view kPackMissingRefusal = "请先安装本地分类模型";
inline constexpr std::string_view kLabelRefusal = "标签不存在或已停用";

// The engine as the starters hold it: the run's handles, the peers, and the runtime its task is
// spawned on (which must outlive the task).
struct ClassificationEngine {
  RunEnv env;
  ClassificationPeers peers;
  Runtime* runtime = nullptr;
};

struct StartRequest {
  bool install = false;
  std::optional<std::string> tag_id;
  bool use_qiv = false;  // the settings' Qiv switch as read by the starter
  bool pending_only = false;
  bool automatic_run = false;
  std::optional<file_workspace::FileWorkspaceConfig> global_scope;
  std::optional<std::string> project_id;
};

// Refuses, in this order and with these texts: no CPU plan for this platform when installing or
// classifying locally; the permit held (or awaited by an explorer analysis); the local pack not
// installed for a local run; the project (`project_classification_asset_ids`: "项目已不存在" or
// the read's text); the label (no enabled label with exactly this id: "标签不存在或已停用", or
// the listing's text). A refusal gives the permit back and changes nothing else. Otherwise it
// clears `stop_requested`, sets `automatic_run`, resets and publishes the status, spawns the
// task with the permit and returns none at once. Blocking (project and label reads).
std::optional<std::string> start_local_classification(const ClassificationEngine& engine,
                                                      StartRequest request);

// Clears the automatic-classification queue of the last run's scope (nothing after a folder
// run; the project's assets after a project run; all of it otherwise), then sets
// `stop_requested`, whether or not anything runs. A failure to read the status or to clear the
// queue is returned and the flag is left alone. Blocking.
Result<void> stop_local_classification(LocalClassifier& classifier, db::Database& db,
                                       const ModelPack* pack);

}  // namespace qv::core::local_classification
