// The commands' side of the vector model's files: starting its installation (the download itself
// is the model pack's) and removing it. Both hold the engine's one run permit while they work,
// so neither overlaps a run, a download or each other.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/local_classification/classification_start.h"

namespace qv::core::local_classification::vector {

inline constexpr std::string_view kUninstallRefusal =
    "已有本地分类或下载任务在运行，请先停止再卸载";
inline constexpr std::string_view kInstalledMessage =
    "向量匹配模型已安装，重新扫描后将由向量模型判断标签";
inline constexpr std::string_view kStoppedMessage = "已停止，已下载的文件会保留";

// Takes the permit without waiting ("已有本地分类或下载任务在运行" when held), clears the stop
// flag, resets the status in one publication (phase "downloading", busy, all else empty), spawns
// the installation and returns none at once. The task ends with one publication of "stopped"
// (after a stop request, whatever happened), "complete" or "error" (the failure as `message`),
// `busy` false, and gives the permit back after it.
std::optional<std::string> start_vector_install(const ClassificationEngine& engine);

// Removes `vector` of the model folder under the permit (refused with kUninstallRefusal while it
// is held). A missing folder is success; a failure reads "卸载向量模型失败：" + the system's
// text. Emits nothing. Blocking.
std::expected<void, std::string> uninstall_vector_model(LocalClassifier& classifier);

// Publishes the download's text by file name ("正在下载向量匹配模型（约 834 MB）" for the model,
// "正在下载向量分词器" for the tokenizer, "正在下载向量运行组件" otherwise) and the file's byte
// counts; the phase stays.
void report_vector_download_progress(LocalClassifier& classifier, ClassifierEvents& events,
                                     std::string_view name, std::uint64_t done,
                                     std::uint64_t total);

}  // namespace qv::core::local_classification::vector
