// The local classification engine as the command families hold it, and the start every start
// command and `reclassify_all` share.
#pragma once

#include <cstddef>
#include <memory>

#include "commands/family_rows.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "core/local_classification/classification_start.h"
#include "core/local_classification/classification_task.h"
#include "core/local_classification/local_classifier.h"
#include "db/database.h"
#include "lib/settings.h"

namespace qv::commands {

struct ClassificationCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  std::shared_ptr<lib::SettingsState> settings;
  std::shared_ptr<core::local_classification::LocalClassifier> classifier;
  core::local_classification::ClassificationPeers peers;

  static ClassificationCommands from(const CommandDeps& d);
};

// Starts with the settings' Qiv switch as it is now; replies null, or fails with the refusal.
lib::Task<std::nullptr_t> start_classification(ClassificationCommands c, lib::CallContext ctx,
                                               core::local_classification::StartRequest request);

}  // namespace qv::commands
