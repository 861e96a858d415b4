// Where folder classification records live when a folder's own ".quorvelle" cannot be written:
// a copy folder per classified folder under "folder-records" in the application data.
#pragma once

#include <filesystem>

#include "core/file_workspace/move_copy.h"
#include "core/local_classification/local_classifier.h"

namespace qv::core::folder_classification {

// The parent of the classifier's model folder (the "local-classification" folder) joined with
// "folder-records".
std::filesystem::path folder_records_dir(const local_classification::LocalClassifier& classifier);

// Named by the data folder's moves, which carry the records along.
using file_workspace::folder_record_path;

}  // namespace qv::core::folder_classification
