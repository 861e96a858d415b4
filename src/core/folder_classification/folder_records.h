// Where folder classification records live when a folder's own ".quorvelle" cannot be written:
// a copy folder per classified folder under "folder-records" in the application data.
#pragma once

#include <filesystem>

#include "core/local_classification/local_classifier.h"

namespace qv::core::folder_classification {

// The parent of the classifier's model folder (the "local-classification" folder) joined with
// "folder-records".
std::filesystem::path folder_records_dir(const local_classification::LocalClassifier& classifier);

// `base` joined with the lowercase hex SHA-256 of the folder's path text (UTF-8, invalid bytes
// replaced). The text is hashed as it is, without case folding: two folders whose names differ
// only in case are two folders here.
std::filesystem::path folder_record_path(const std::filesystem::path& folder,
                                         const std::filesystem::path& base);

}  // namespace qv::core::folder_classification
