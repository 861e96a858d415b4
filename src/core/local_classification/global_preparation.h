// The global scope's preparation: every picture in the data folder's locations becomes (or is
// found as) an external asset before a global run selects what to classify.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "core/local_classification/classification_task.h"
#include "core/local_classification/local_classifier.h"
#include "db/database.h"

namespace qv::core::local_classification {

// Reports "正在读取全局素材位置", walks `config` (scan_folder_media) and registers each picture it
// finds (videos are left out) with reference_external_file, reporting
// "正在准备全局素材 i/n：<file name>" before each one. `stop_requested` is read before each file:
// once set, the rest are skipped and the result so far is returned. A file that cannot be
// registered adds "<full path>：<error text>" to `failures` and counts in `failed_files`; the
// walk's lines for unreadable folders come first and are not counted. Blocking.
std::expected<GlobalPreparationResult, std::string> prepare_global_assets(
    const file_workspace::FileWorkspaceConfig& config, db::Database& db,
    const assets::LibraryPaths& paths, const std::atomic<bool>& stop_requested,
    const std::function<void(std::string_view)>& report);

// The preparer the engine's task calls: the library's database and paths, and the stop flag of
// the one classifier.
std::shared_ptr<GlobalPreparer> library_global_preparer(
    std::shared_ptr<db::Database> db, std::shared_ptr<const assets::LibraryPaths> paths,
    std::shared_ptr<LocalClassifier> classifier);

}  // namespace qv::core::local_classification
