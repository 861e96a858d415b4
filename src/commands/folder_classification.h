// What the folder classification commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "core/assets/library_paths.h"
#include "core/local_classification/local_classifier.h"
#include "db/database.h"

namespace qv::commands {

// Holds shared ownership of the database, the library paths and the classifier, so a command that
// received a copy keeps all three alive until it has finished.
struct FolderClassificationCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<core::local_classification::LocalClassifier> classifier;

  static FolderClassificationCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
